#pragma once
// For tests: gives the pointer a known look (a solid block, or nothing at all) and moves
// it the way a mouse does (XTEST) or an application does (a warp), so that captured frames
// can be checked for it.

#include <cstdint>

#include <xcb/xcb.h>

namespace tarno::media::x11 {

class TestPointer {
public:
    // The pointer over the root (and every window without a cursor of its own) becomes a
    // `size` x `size` block of one colour with its hot spot at the top-left corner, or,
    // with `size` 0, invisible.
    TestPointer(std::uint16_t size, std::uint8_t red, std::uint8_t green, std::uint8_t blue);
    ~TestPointer();
    TestPointer(const TestPointer&) = delete;
    TestPointer& operator=(const TestPointer&) = delete;

    static TestPointer hidden() { return TestPointer(0, 0, 0, 0); }

    // Moves the pointer's hot spot to (x, y) on the root; returns once the server has it.
    void move_to(std::int16_t x, std::int16_t y);
    // The same as an application does it (XWarpPointer): no device moves, so no raw
    // motion follows.
    void warp_to(std::int16_t x, std::int16_t y);

private:
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_cursor_t cursor_ = 0;
};

} // namespace tarno::media::x11
