#include "media/x11/xtest_input.hpp"

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "media/x11/connection.hpp"
#include "media/x11/hid_keysyms.hpp"

namespace tarno::media::x11 {
namespace {

// X core pointer buttons: 4/5 turn the vertical wheel up/down, 6/7 the horizontal one
// left/right, 8/9 are back and forward.
constexpr std::uint8_t kButtonUp = 4;
constexpr std::uint8_t kButtonDown = 5;
constexpr std::uint8_t kButtonLeftward = 6;
constexpr std::uint8_t kButtonRightward = 7;

std::uint8_t x_button(MouseButton button) {
    switch (button) {
    case MouseButton::Left:
        return 1;
    case MouseButton::Middle:
        return 2;
    case MouseButton::Right:
        return 3;
    case MouseButton::Back:
        return 8;
    case MouseButton::Forward:
        return 9;
    }
    return 1;
}

// Root coordinates on the wire are 16-bit.
std::int16_t to_wire_coordinate(std::int32_t v) {
    if (v > 32767)
        return 32767;
    if (v < -32768)
        return -32768;
    return static_cast<std::int16_t>(v);
}

class XTestInput final : public InputBackend {
public:
    explicit XTestInput(Connection connection)
        : connection_(std::move(connection)), conn_(connection_.get()), root_(connection_.root()) {}

    base::Status load_keyboard_mapping() {
        const xcb_setup_t* setup = xcb_get_setup(conn_);
        const std::uint8_t first = setup->min_keycode;
        const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - first + 1);
        xcb_generic_error_t* error = nullptr;
        xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
            conn_, xcb_get_keyboard_mapping(conn_, first, count), &error);
        if (!reply)
            return request_failure(error).context("read keyboard mapping");
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        const int length = xcb_get_keyboard_mapping_keysyms_length(reply);
        first_keycode_ = first;
        per_keycode_ = reply->keysyms_per_keycode;
        keysyms_.assign(syms, syms + length);
        std::free(reply);
        return {};
    }

    base::Status move_pointer(std::int32_t x, std::int32_t y) override {
        return send({fake(XCB_MOTION_NOTIFY, 0, to_wire_coordinate(x), to_wire_coordinate(y))});
    }

    base::Status button(MouseButton button, bool down) override {
        return send({fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, x_button(button))});
    }

    base::Status wheel(WheelAxis axis, std::int32_t notches) override {
        const bool vertical = axis == WheelAxis::Vertical;
        const std::uint8_t button = notches > 0 ? (vertical ? kButtonDown : kButtonRightward)
                                                : (vertical ? kButtonUp : kButtonLeftward);
        const std::int64_t clicks = notches > 0 ? std::int64_t{notches} : -std::int64_t{notches};
        std::vector<xcb_void_cookie_t> cookies;
        cookies.reserve(static_cast<std::size_t>(clicks) * 2);
        for (std::int64_t i = 0; i < clicks; ++i) {
            cookies.push_back(fake(XCB_BUTTON_PRESS, button));
            cookies.push_back(fake(XCB_BUTTON_RELEASE, button));
        }
        return send(cookies);
    }

    base::Status key(std::uint16_t usage, bool down) override {
        TARNO_CHECK(follow_mapping_changes());
        // A release goes to the key that was pressed, even if the layout changed since.
        std::optional<xcb_keycode_t> keycode;
        if (auto it = pressed_.find(usage); !down && it != pressed_.end())
            keycode = it->second;
        if (!keycode) {
            TARNO_TRY(keycode, keycode_for_usage(usage));
        }
        TARNO_CHECK(send({fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *keycode)}));
        if (down) {
            pressed_[usage] = *keycode;
        } else {
            pressed_.erase(usage);
        }
        return {};
    }

private:
    xcb_void_cookie_t fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0,
                           std::int16_t y = 0) {
        return xcb_test_fake_input_checked(conn_, type, detail, XCB_CURRENT_TIME, root_, x, y, 0);
    }

    // Waits for the server's verdict on every request; the first refusal is the result.
    base::Status send(std::initializer_list<xcb_void_cookie_t> cookies) {
        return send(std::vector<xcb_void_cookie_t>(cookies));
    }
    base::Status send(const std::vector<xcb_void_cookie_t>& cookies) {
        std::optional<base::Error> first;
        for (const xcb_void_cookie_t& cookie : cookies) {
            if (xcb_generic_error_t* error = xcb_request_check(conn_, cookie)) {
                if (!first)
                    first = request_failure(error);
                std::free(error);
            }
        }
        if (int code = xcb_connection_has_error(conn_))
            return connection_failure(code);
        if (first)
            return *first;
        return {};
    }

    base::Error request_failure(xcb_generic_error_t* error) {
        if (!error) {
            const int code = xcb_connection_has_error(conn_);
            return code ? connection_failure(code) : base::Error("X request failed");
        }
        return base::Error(fmt::format("X error {} on request {}.{}", error->error_code,
                                       error->major_code, error->minor_code));
    }

    static base::Error connection_failure(int code) {
        return base::Error(fmt::format("X connection failed (code {})", code));
    }

    // The layout may change under a running session; the server announces it to every
    // client with MappingNotify. Other events are of no use here and are dropped.
    base::Status follow_mapping_changes() {
        bool changed = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
            if ((event->response_type & 0x7f) == XCB_MAPPING_NOTIFY) {
                auto* notify = reinterpret_cast<xcb_mapping_notify_event_t*>(event);
                if (notify->request == XCB_MAPPING_KEYBOARD)
                    changed = true;
            }
            std::free(event);
        }
        if (changed)
            return load_keyboard_mapping();
        return {};
    }

    base::Result<xcb_keycode_t> keycode_for_usage(std::uint16_t usage) const {
        const auto keysyms = keysyms_for_usage(usage);
        if (keysyms.empty())
            return base::Error(fmt::format("no key for HID usage {:#04x}", usage));
        for (std::uint32_t keysym : keysyms) {
            if (auto keycode = keycode_for_keysym(keysym))
                return *keycode;
        }
        return base::Error(
            fmt::format("keyboard layout has no key for keysym {:#x}", keysyms.front()));
    }

    // The unshifted column wins over the others, so 'a' is found as a's own key.
    std::optional<xcb_keycode_t> keycode_for_keysym(std::uint32_t keysym) const {
        if (per_keycode_ == 0)
            return std::nullopt;
        const std::size_t keycodes = keysyms_.size() / per_keycode_;
        for (std::size_t column = 0; column < per_keycode_; ++column) {
            for (std::size_t k = 0; k < keycodes; ++k) {
                if (keysyms_[k * per_keycode_ + column] == keysym) {
                    return static_cast<xcb_keycode_t>(first_keycode_ + k);
                }
            }
        }
        return std::nullopt;
    }

    Connection connection_;
    xcb_connection_t* conn_;
    xcb_window_t root_;
    std::uint8_t first_keycode_ = 0;
    std::uint8_t per_keycode_ = 0;
    std::vector<xcb_keysym_t> keysyms_;
    std::unordered_map<std::uint16_t, xcb_keycode_t> pressed_;
};

base::Result<std::unique_ptr<InputBackend>> open_connection() {
    TARNO_TRY(Connection connection, Connection::open());
    const xcb_query_extension_reply_t* xtest =
        xcb_get_extension_data(connection.get(), &xcb_test_id);
    if (!xtest || !xtest->present)
        return base::Error("the X display has no XTEST extension");
    auto input = std::make_unique<XTestInput>(std::move(connection));
    TARNO_CHECK(input->load_keyboard_mapping());
    return std::unique_ptr<InputBackend>(std::move(input));
}

} // namespace

base::Result<std::unique_ptr<InputBackend>> open_xtest_input() {
    return open_connection().context("open X input");
}

} // namespace tarno::media::x11
