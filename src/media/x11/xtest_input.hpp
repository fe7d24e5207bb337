#pragma once
// Synthetic input on an X display through the XTEST extension, on its own connection to the
// display named by DISPLAY. Pointer positions are root-window pixels; keys go through the
// keysyms of the server's keyboard mapping.

#include <memory>

#include "base/error.hpp"
#include "media/input_backend.hpp"

namespace tarno::media::x11 {

base::Result<std::unique_ptr<InputBackend>> open_xtest_input();

} // namespace tarno::media::x11
