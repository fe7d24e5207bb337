#include "media/x11/testing/input_probe.hpp"

#include <xcb/xcb.h>

#include "media/x11/connection.hpp"

namespace tarno::media::x11 {

std::optional<PointerPosition> probe_pointer() {
    auto conn = Connection::open();
    if (!conn)
        return std::nullopt;
    auto reply = take_reply(xcb_query_pointer_reply(
        conn->get(), xcb_query_pointer(conn->get(), conn->root()), nullptr));
    if (!reply)
        return std::nullopt;
    return PointerPosition{reply->root_x, reply->root_y};
}

std::optional<bool> probe_key_down(std::uint32_t keysym) {
    auto conn = Connection::open();
    if (!conn)
        return std::nullopt;
    xcb_connection_t* c = conn->get();
    const xcb_setup_t* setup = xcb_get_setup(c);
    auto mapping = take_reply(xcb_get_keyboard_mapping_reply(
        c,
        xcb_get_keyboard_mapping(c, setup->min_keycode,
                                 setup->max_keycode - setup->min_keycode + 1),
        nullptr));
    auto keymap = take_reply(xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr));
    if (!mapping || !keymap || mapping->keysyms_per_keycode == 0)
        return std::nullopt;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const int n = xcb_get_keyboard_mapping_keysyms_length(mapping.get());
    for (int i = 0; i < n; i += mapping->keysyms_per_keycode) {
        if (syms[i] != keysym)
            continue;
        const int keycode = setup->min_keycode + i / mapping->keysyms_per_keycode;
        return (keymap->keys[keycode / 8] & (1u << (keycode % 8))) != 0;
    }
    return std::nullopt;
}

} // namespace tarno::media::x11
