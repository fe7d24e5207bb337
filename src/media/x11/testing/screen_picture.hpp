#pragma once
// For tests: shows a picture on the X screen in an override-redirect window whose
// background is the picture, so the server repaints it by itself. Like an application's
// window it takes the pointer's motion events over it.

#include <cstdint>
#include <span>

#include <xcb/xcb.h>

namespace tarno::media::x11 {

class ScreenPicture {
public:
    // `bgrx`: width x height pixels, 4 bytes each, rows packed. Waits until it is shown.
    ScreenPicture(std::span<const std::uint8_t> bgrx, std::uint16_t width, std::uint16_t height,
                  std::int16_t left = 0, std::int16_t top = 0);
    ~ScreenPicture();
    ScreenPicture(const ScreenPicture&) = delete;
    ScreenPicture& operator=(const ScreenPicture&) = delete;

    // Replaces the shown pixels (same size).
    void update(std::span<const std::uint8_t> bgrx);

private:
    void put(std::span<const std::uint8_t> bgrx);
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_pixmap_t pixmap_ = 0;
    xcb_gcontext_t gc_ = 0;
    std::uint16_t width_, height_;
};

} // namespace tarno::media::x11
