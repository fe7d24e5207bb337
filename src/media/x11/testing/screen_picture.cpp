#include "media/x11/testing/screen_picture.hpp"
#include "media/x11/connection.hpp"

#include <algorithm>
#include <cstdlib>

namespace tarno::media::x11 {

ScreenPicture::ScreenPicture(std::span<const std::uint8_t> bgrx, std::uint16_t width,
                             std::uint16_t height, std::int16_t left, std::int16_t top)
    : width_(width), height_(height) {
    conn_ = connect_display(nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    pixmap_ = xcb_generate_id(conn_);
    xcb_create_pixmap(conn_, screen->root_depth, pixmap_, screen->root, width, height);
    gc_ = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc_, pixmap_, 0, nullptr);
    put(bgrx);
    window_ = xcb_generate_id(conn_);
    // Taking the pointer's motion, as most applications' windows do, keeps it from the root.
    const std::uint32_t values[] = {pixmap_, 1,
                                    XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_POINTER_MOTION};
    xcb_create_window(conn_, screen->root_depth, window_, screen->root, left, top, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(conn_, window_);
    xcb_flush(conn_);
    // Shown once the server has exposed it.
    while (xcb_generic_event_t* ev = xcb_wait_for_event(conn_)) {
        const bool exposed = (ev->response_type & 0x7f) == XCB_EXPOSE;
        std::free(ev);
        if (exposed)
            break;
    }
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

void ScreenPicture::put(std::span<const std::uint8_t> bgrx) {
    // Strips keep each request well below the server's request size limit.
    const std::uint16_t rows_per_put = 64;
    const std::size_t row_bytes = std::size_t{width_} * 4;
    for (std::uint16_t y = 0; y < height_; y += rows_per_put) {
        const auto rows = static_cast<std::uint16_t>(std::min<int>(rows_per_put, height_ - y));
        xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, gc_, width_, rows, 0,
                      static_cast<std::int16_t>(y), 0, 24,
                      static_cast<std::uint32_t>(rows * row_bytes), bgrx.data() + y * row_bytes);
    }
}

void ScreenPicture::update(std::span<const std::uint8_t> bgrx) {
    put(bgrx);
    xcb_clear_area(conn_, 0, window_, 0, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

ScreenPicture::~ScreenPicture() {
    xcb_destroy_window(conn_, window_);
    xcb_free_pixmap(conn_, pixmap_);
    xcb_free_gc(conn_, gc_);
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    xcb_disconnect(conn_);
}

} // namespace tarno::media::x11
