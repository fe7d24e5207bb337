// The platform's side of media's interfaces, on X11: the monitor listing, the screen grabber
// and the capture source on them, the input injector's backend and the clipboard.

#include "media/capture_source.hpp"
#include "media/clipboard.hpp"
#include "media/input.hpp"
#include "media/monitors.hpp"
#include "media/screen_capturer.hpp"
#include "media/screen_grabber.hpp"
#include "media/x11/connection.hpp"
#include "media/x11/randr_monitors.hpp"
#include "media/x11/x11_clipboard.hpp"
#include "media/x11/x11_screen_grabber.hpp"
#include "media/x11/xtest_input.hpp"

#include <fmt/format.h>

namespace tarno::media {

base::Result<std::vector<Monitor>> list_monitors() {
    auto conn = x11::Connection::open();
    if (!conn)
        return base::Error(fmt::format("enumerate monitors: {}", conn.error().display()));
    auto monitors = x11::query_monitors(*conn);
    if (!monitors)
        return base::Error(fmt::format("enumerate monitors: {}", monitors.error().display()));
    return monitors;
}

base::Result<std::unique_ptr<ScreenGrabber>> open_screen_grabber(std::uint32_t monitor_index) {
    return x11::open_x11_screen_grabber(monitor_index);
}

CapturePlatform CapturePlatform::native() {
    return CapturePlatform{[] { return media::list_monitors(); },
                           [](std::uint32_t index) { return open_screen_grabber(index); }};
}

std::unique_ptr<CaptureSource> make_capture_source() {
    return std::make_unique<ScreenCapturer>();
}

base::Result<InputInjector> InputInjector::open() {
    TARNO_TRY(auto backend, x11::open_xtest_input());
    return InputInjector(std::move(backend));
}

base::Result<std::shared_ptr<Clipboard>> platform_clipboard() {
    return x11::shared_x11_clipboard();
}

} // namespace tarno::media
