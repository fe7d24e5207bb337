#pragma once
// One X connection and its default screen. Each thread that talks to X opens its own.

#include "base/error.hpp"

#include <cstdlib>
#include <memory>
#include <utility>

#include <xcb/xcb.h>

namespace tarno::media::x11 {

template <class T> using Reply = std::unique_ptr<T, decltype(&std::free)>;

// Takes ownership of an xcb reply (which is malloc'ed).
template <class T> Reply<T> take_reply(T* reply) {
    return Reply<T>(reply, &std::free);
}

// xcb_connect to $DISPLAY, one thread at a time (see the definition for why).
xcb_connection_t* connect_display(int* screen);

class Connection {
public:
    // Connects to $DISPLAY.
    static base::Result<Connection> open();

    Connection(Connection&& other) noexcept
        : conn_(std::exchange(other.conn_, nullptr)), screen_(other.screen_) {}
    Connection& operator=(Connection&&) = delete;
    ~Connection();

    xcb_connection_t* get() const { return conn_; }
    xcb_screen_t* screen() const { return screen_; }
    xcb_window_t root() const { return screen_->root; }
    bool has_error() const { return xcb_connection_has_error(conn_) != 0; }

private:
    Connection(xcb_connection_t* conn, xcb_screen_t* screen) : conn_(conn), screen_(screen) {}
    xcb_connection_t* conn_;
    xcb_screen_t* screen_;
};

} // namespace tarno::media::x11
