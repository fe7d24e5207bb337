#include "media/x11/connection.hpp"

#include <chrono>
#include <fmt/format.h>
#include <mutex>
#include <thread>

namespace tarno::media::x11 {

xcb_connection_t* connect_display(int* screen) {
    // libXau, which xcb_connect reads the authority file with, keeps its file name in a
    // static buffer: two threads connecting at once race on it.
    static std::mutex connecting;
    std::lock_guard lock(connecting);
    return xcb_connect(nullptr, screen);
}

base::Result<Connection> Connection::open() {
    // The server sometimes resets a connection made just after another client of ours
    // hung up (measured on Xvfb 21: about one in ten back-to-back reconnects); a short
    // pause and a new attempt gets through.
    constexpr int kAttempts = 5;
    constexpr auto kPause = std::chrono::milliseconds(20);
    int screen_num = 0;
    xcb_connection_t* conn = nullptr;
    int err = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(kPause);
        conn = connect_display(&screen_num);
        err = xcb_connection_has_error(conn);
        if (err == 0)
            break;
        xcb_disconnect(conn);
        // Only a broken stream is worth another try; a bad $DISPLAY stays bad.
        if (err != XCB_CONN_ERROR)
            break;
    }
    if (err != 0)
        return base::Error(fmt::format("cannot connect to the X display (xcb error {})", err));
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screen_num && it.rem > 0; ++i)
        xcb_screen_next(&it);
    if (it.rem == 0) {
        xcb_disconnect(conn);
        return base::Error("the X display has no such screen");
    }
    return Connection(conn, it.data);
}

Connection::~Connection() {
    if (conn_ != nullptr)
        xcb_disconnect(conn_);
}

} // namespace tarno::media::x11
