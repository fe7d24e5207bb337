#pragma once
// The screen grabber of the X display named by DISPLAY (MIT-SHM, DAMAGE, XFixes, XInput 2,
// RandR); see media::open_screen_grabber.

#include "base/error.hpp"
#include "media/screen_grabber.hpp"

#include <cstdint>
#include <memory>

namespace tarno::media::x11 {

base::Result<std::unique_ptr<ScreenGrabber>> open_x11_screen_grabber(std::uint32_t monitor_index);

} // namespace tarno::media::x11
