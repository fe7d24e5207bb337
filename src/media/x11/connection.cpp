#include "media/x11/connection.hpp"

#include <fmt/format.h>

namespace tarno::media::x11 {

base::Result<Connection> Connection::open() {
    int screen_num = 0;
    xcb_connection_t* conn = xcb_connect(nullptr, &screen_num);
    if (int err = xcb_connection_has_error(conn); err != 0) {
        xcb_disconnect(conn);
        return base::Error(fmt::format("cannot connect to the X display (xcb error {})", err));
    }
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
