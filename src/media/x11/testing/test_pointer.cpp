#include "media/x11/testing/test_pointer.hpp"
#include "media/x11/connection.hpp"

#include <cstdlib>
#include <vector>

#include <xcb/xtest.h>

namespace tarno::media::x11 {

namespace {

void sync(xcb_connection_t* conn) {
    std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
}

} // namespace

TestPointer::TestPointer(std::uint16_t size, std::uint8_t red, std::uint8_t green,
                         std::uint8_t blue) {
    conn_ = connect_display(nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    // A cursor is at least 1x1: an invisible one is that with an empty mask.
    const std::uint16_t side = size == 0 ? 1 : size;
    const xcb_pixmap_t source = xcb_generate_id(conn_), mask = xcb_generate_id(conn_);
    xcb_create_pixmap(conn_, 1, source, root_, side, side);
    xcb_create_pixmap(conn_, 1, mask, root_, side, side);
    const xcb_gcontext_t gc = xcb_generate_id(conn_);
    const std::uint32_t one = 1, zero = 0;
    xcb_create_gc(conn_, gc, source, XCB_GC_FOREGROUND, &one);
    const xcb_rectangle_t all{0, 0, side, side};
    xcb_poly_fill_rectangle(conn_, source, gc, 1, &all);
    xcb_change_gc(conn_, gc, XCB_GC_FOREGROUND, size == 0 ? &zero : &one);
    xcb_poly_fill_rectangle(conn_, mask, gc, 1, &all);
    cursor_ = xcb_generate_id(conn_);
    xcb_create_cursor(conn_, cursor_, source, mask, red * 257, green * 257, blue * 257, 0, 0, 0, 0,
                      0);
    xcb_change_window_attributes(conn_, root_, XCB_CW_CURSOR, &cursor_);
    xcb_free_gc(conn_, gc);
    xcb_free_pixmap(conn_, source);
    xcb_free_pixmap(conn_, mask);
    sync(conn_);
}

TestPointer::~TestPointer() {
    if (conn_ == nullptr)
        return;
    const std::uint32_t none = XCB_NONE;
    xcb_change_window_attributes(conn_, root_, XCB_CW_CURSOR, &none);
    xcb_free_cursor(conn_, cursor_);
    sync(conn_);
    xcb_disconnect(conn_);
}

void TestPointer::move_to(std::int16_t x, std::int16_t y) {
    xcb_test_fake_input(conn_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, x, y, 0);
    sync(conn_);
}

void TestPointer::warp_to(std::int16_t x, std::int16_t y) {
    xcb_warp_pointer(conn_, XCB_NONE, root_, 0, 0, 0, 0, x, y);
    sync(conn_);
}

} // namespace tarno::media::x11
