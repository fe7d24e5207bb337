#pragma once
// The X11 CLIPBOARD selection as a media::Clipboard: one owner thread with a connection of
// its own and an input-only window. shared_x11_clipboard() is the one of the process.

#include <memory>

#include "base/error.hpp"
#include "media/clipboard.hpp"

namespace tarno::media::x11 {

// A new clipboard on the display named by DISPLAY, with its own owner thread. Fails with
// "clipboard: ..." when DISPLAY is unset or the display cannot be reached.
base::Result<std::shared_ptr<Clipboard>> open_x11_clipboard();

// The process's clipboard: opened on first use, and again once its display went away.
base::Result<std::shared_ptr<Clipboard>> shared_x11_clipboard();

} // namespace tarno::media::x11
