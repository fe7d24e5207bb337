// Input sent through XTEST as another X client sees it. Needs a display (the test script
// starts a private Xvfb); the pointer and keyboard are shared by the whole display, so the
// cases of every process take a lock on it first.

#include "media/x11/testing/display_fixture.hpp"
#include "media/x11/testing/input_probe.hpp"
#include "media/x11/xtest_input.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "media/input.hpp"
#include "media/x11/connection.hpp"

namespace tarno::media::x11 {
namespace {

constexpr std::uint32_t kKeysymA = 'a';
constexpr std::uint32_t kKeysymMinus = '-';
constexpr std::uint32_t kKeysymShiftL = 0xffe1;

struct Event {
    std::uint8_t type; // XCB_BUTTON_PRESS or XCB_BUTTON_RELEASE
    std::uint8_t detail;
    friend bool operator==(const Event&, const Event&) = default;
};

std::vector<Event> clicks(std::uint8_t button, int count) {
    std::vector<Event> events;
    for (int i = 0; i < count; ++i) {
        events.push_back({XCB_BUTTON_PRESS, button});
        events.push_back({XCB_BUTTON_RELEASE, button});
    }
    return events;
}

class XTestInputTest : public testing::DisplayInputTest {
protected:
    void SetUp() override {
        DisplayInputTest::SetUp();
        if (!ready())
            return;

        auto conn = Connection::open();
        ASSERT_TRUE(conn.ok()) << conn.error().display();
        conn_ = std::make_unique<Connection>(std::move(conn).value());
        auto input = open_xtest_input();
        ASSERT_TRUE(input.ok()) << input.error().display();
        input_ = std::move(input).value();
    }

    void TearDown() override {
        input_.reset();
        conn_.reset();
        DisplayInputTest::TearDown();
    }

    xcb_connection_t* c() const { return conn_->get(); }

    // A mapped window at the root's top left that reports button events.
    void open_window(std::uint16_t width, std::uint16_t height) {
        window_ = xcb_generate_id(c());
        const std::uint32_t values[] = {1, XCB_EVENT_MASK_BUTTON_PRESS |
                                               XCB_EVENT_MASK_BUTTON_RELEASE |
                                               XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_create_window(c(), XCB_COPY_FROM_PARENT, window_, conn_->root(), 0, 0, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(c(), window_);
        xcb_flush(c());
        while (xcb_generic_event_t* event = xcb_wait_for_event(c())) {
            const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
            std::free(event);
            if (mapped)
                break;
        }
    }

    // Button events delivered so far. The backend has waited for the server to take its
    // requests, so a round trip on our connection brings in every event they caused.
    std::vector<Event> button_events() {
        std::free(xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr));
        std::vector<Event> events;
        while (xcb_generic_event_t* event = xcb_poll_for_event(c())) {
            const std::uint8_t type = event->response_type & 0x7f;
            if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
                events.push_back(
                    {type, reinterpret_cast<xcb_button_press_event_t*>(event)->detail});
            }
            std::free(event);
        }
        return events;
    }

    struct Pointer {
        std::int16_t x;
        std::int16_t y;
        std::uint16_t mask;
    };
    Pointer pointer() {
        auto reply = take_reply(
            xcb_query_pointer_reply(c(), xcb_query_pointer(c(), conn_->root()), nullptr));
        EXPECT_TRUE(reply);
        if (!reply)
            return {};
        return {reply->root_x, reply->root_y, reply->mask};
    }

    bool key_down(xcb_keycode_t keycode) {
        auto reply = take_reply(xcb_query_keymap_reply(c(), xcb_query_keymap(c()), nullptr));
        EXPECT_TRUE(reply);
        return reply && (reply->keys[keycode / 8] & (1u << (keycode % 8))) != 0;
    }

    // The key whose unshifted symbol is `keysym`, found independently of the backend.
    xcb_keycode_t keycode_of(std::uint32_t keysym) {
        const xcb_setup_t* setup = xcb_get_setup(c());
        auto reply = take_reply(xcb_get_keyboard_mapping_reply(
            c(),
            xcb_get_keyboard_mapping(c(), setup->min_keycode,
                                     setup->max_keycode - setup->min_keycode + 1),
            nullptr));
        EXPECT_TRUE(reply);
        if (!reply)
            return 0;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
        const int n = xcb_get_keyboard_mapping_keysyms_length(reply.get());
        for (int i = 0; i < n; i += reply->keysyms_per_keycode) {
            if (syms[i] == keysym)
                return setup->min_keycode + i / reply->keysyms_per_keycode;
        }
        ADD_FAILURE() << "no key for keysym " << keysym;
        return 0;
    }

    std::unique_ptr<Connection> conn_;
    std::unique_ptr<InputBackend> input_;
    xcb_window_t window_ = 0;
};

TEST_F(XTestInputTest, PointerMovesToRootPixels) {
    const std::pair<int, int> targets[] = {{0, 0}, {100, 50}, {1279, 1023}, {640, 3}};
    for (auto [x, y] : targets) {
        ASSERT_TRUE(input_->move_pointer(x, y).ok());
        const Pointer p = pointer();
        EXPECT_EQ(p.x, x);
        EXPECT_EQ(p.y, y);
    }
}

TEST_F(XTestInputTest, ButtonsAreXButtons13289) {
    open_window(200, 200);
    ASSERT_TRUE(input_->move_pointer(10, 10).ok());
    const MouseButton order[] = {MouseButton::Left, MouseButton::Right, MouseButton::Middle,
                                 MouseButton::Back, MouseButton::Forward};
    for (MouseButton b : order)
        ASSERT_TRUE(input_->button(b, true).ok());
    // Left, middle and right are in the core pointer state while held.
    const std::uint16_t held = XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3;
    EXPECT_EQ(pointer().mask & held, held);
    for (MouseButton b : order)
        ASSERT_TRUE(input_->button(b, false).ok());
    EXPECT_EQ(pointer().mask & held, 0);

    const std::vector<Event> expected = {{XCB_BUTTON_PRESS, 1},   {XCB_BUTTON_PRESS, 3},
                                         {XCB_BUTTON_PRESS, 2},   {XCB_BUTTON_PRESS, 8},
                                         {XCB_BUTTON_PRESS, 9},   {XCB_BUTTON_RELEASE, 1},
                                         {XCB_BUTTON_RELEASE, 3}, {XCB_BUTTON_RELEASE, 2},
                                         {XCB_BUTTON_RELEASE, 8}, {XCB_BUTTON_RELEASE, 9}};
    EXPECT_EQ(button_events(), expected);
}

TEST_F(XTestInputTest, WheelNotchesAreClicksOfButtons4To7) {
    open_window(200, 200);
    ASSERT_TRUE(input_->move_pointer(10, 10).ok());
    struct Case {
        WheelAxis axis;
        std::int32_t notches;
        std::uint8_t button;
    };
    const Case cases[] = {{WheelAxis::Vertical, 2, 5},
                          {WheelAxis::Vertical, -1, 4},
                          {WheelAxis::Horizontal, 1, 7},
                          {WheelAxis::Horizontal, -3, 6}};
    for (const Case& c : cases) {
        ASSERT_TRUE(input_->wheel(c.axis, c.notches).ok());
        EXPECT_EQ(button_events(), clicks(c.button, c.notches < 0 ? -c.notches : c.notches))
            << "notches " << c.notches;
    }
}

TEST_F(XTestInputTest, KeysArePressedThroughTheKeyboardMapping) {
    struct Case {
        std::uint16_t usage;
        std::uint32_t keysym;
    };
    const Case cases[] = {{0x04, kKeysymA}, {0x2D, kKeysymMinus}, {0xE1, kKeysymShiftL}};
    for (const Case& c : cases) {
        const xcb_keycode_t keycode = keycode_of(c.keysym);
        ASSERT_TRUE(input_->key(c.usage, true).ok());
        EXPECT_TRUE(key_down(keycode)) << "usage " << c.usage;
        ASSERT_TRUE(input_->key(c.usage, false).ok());
        EXPECT_FALSE(key_down(keycode)) << "usage " << c.usage;
    }

    const auto unmapped = input_->key(0xA5, true);
    ASSERT_FALSE(unmapped.ok());
    EXPECT_EQ(unmapped.error().display(), "no key for HID usage 0xa5");
}

// The injector over the real backend: a monitor's own origin is honoured, and what it
// still holds when dropped is let go.
TEST_F(XTestInputTest, InjectorAimsAtTheMonitorAndReleasesWhatItHoldsOnDrop) {
    const xcb_keycode_t shift = keycode_of(kKeysymShiftL);
    {
        InputInjector injector(std::move(input_));
        injector.monitor = MonitorRect{1000, 500, 301, 201};
        ASSERT_TRUE(
            injector.handle(protocol::CtrlMessage{protocol::MouseEvent{0.5f, 1.0f, 0b1, true}})
                .ok());
        const Pointer p = pointer();
        EXPECT_EQ(p.x, 1150);
        EXPECT_EQ(p.y, 700);
        EXPECT_NE(p.mask & XCB_BUTTON_MASK_1, 0);
        ASSERT_TRUE(injector.handle(protocol::CtrlMessage{protocol::KeyEvent{0xE1, true}}).ok());
        EXPECT_TRUE(key_down(shift));
    }
    EXPECT_FALSE(key_down(shift));
    EXPECT_EQ(pointer().mask & XCB_BUTTON_MASK_1, 0);
}

} // namespace
} // namespace tarno::media::x11
