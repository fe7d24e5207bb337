#include "media/input.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "protocol/ctrl_message.hpp"

namespace tarno::media {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

TEST(InputMaths, SaturatingConversionAndRounding) {
    struct Case {
        float v;
        std::int32_t saturated;
        std::int32_t rounded;
    };
    const Case cases[] = {
        {0.0f, 0, 0},
        {0.4f, 0, 0},
        {0.49999997f, 0, 0}, // floor(v + 0.5) would give 1
        {0.5f, 0, 1},
        {-0.5f, 0, -1},
        {1.9f, 1, 2},
        {2.5f, 2, 3},
        {-1.6f, -1, -2},
        {-2.5f, -2, -3},
        {2147483520.0f, 2147483520, 2147483520},
        {2147483648.0f, kMax, kMax},
        {1e20f, kMax, kMax},
        {-2147483648.0f, kMin, kMin},
        {-1e20f, kMin, kMin},
        {kInf, kMax, kMax},
        {-kInf, kMin, kMin},
        {kNaN, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(saturate_to_i32(c.v), c.saturated) << c.v;
        EXPECT_EQ(round_to_i32(c.v), c.rounded) << c.v;
    }
}

TEST(InputMaths, AxisPixel) {
    struct Case {
        float coord;
        std::int32_t extent;
        std::int32_t origin;
        std::int32_t pixel;
    };
    const Case cases[] = {
        {0.5f, 1920, 0, 960}, // 959.5 rounds away from zero
        {1.0f, 1920, 0, 1919},
        {1.7f, 1920, 0, 1919},
        {-0.2f, 1920, 0, 0},
        {kNaN, 1920, 0, 0},
        {kInf, 1920, 0, 1919},
        {-kInf, 1920, 0, 0},
        {1.0f, 1080, 0, 1079},
        {0.7f, 0, 40, 40},
        {0.7f, 1, 40, 40},
        {0.7f, -5, 40, 40},
        {1.0f, kMin, 7, 7},
        // A monitor right of or left of the first one keeps its own origin.
        {0.0f, 1280, 1920, 1920},
        {1.0f, 1280, 1920, 3199},
        {1.0f, 1280, -1280, -1},
        // A huge extent saturates; the origin is added with wrapping.
        {1.0f, kMax, 0, kMax},
        {1.0f, 2, kMax, kMin},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(axis_pixel(c.coord, c.extent, c.origin), c.pixel)
            << c.coord << " on " << c.extent << " from " << c.origin;
    }
}

TEST(InputMaths, WheelNotchesAreRoundedAndCapped) {
    const std::pair<float, std::int32_t> cases[] = {
        {0.0f, 0},     {0.4f, 0},       {0.5f, 1},   {-2.5f, -3},   {-1.6f, -2}, {100.4f, 100},
        {101.0f, 100}, {-101.0f, -100}, {1e9f, 100}, {-1e9f, -100}, {kInf, 100}, {kNaN, 0},
    };
    for (auto [amount, notches] : cases) {
        EXPECT_EQ(wheel_notches(amount), notches) << amount;
    }
}

} // namespace
} // namespace tarno::media

// ---- decisions, seen through a backend that records what it is asked to send ----

namespace tarno::media {
namespace {

struct Recording {
    std::vector<std::string> events;
    std::optional<std::string> refuse; // the event the platform refuses
};

class RecordingBackend final : public InputBackend {
public:
    explicit RecordingBackend(std::shared_ptr<Recording> rec) : rec_(std::move(rec)) {}

    base::Status move_pointer(std::int32_t x, std::int32_t y) override {
        return record(fmt::format("move {} {}", x, y));
    }
    base::Status button(MouseButton button, bool down) override {
        constexpr const char* kNames[] = {"left", "right", "middle", "back", "forward"};
        return record(
            fmt::format("{} {}", down ? "press" : "release", kNames[static_cast<int>(button)]));
    }
    base::Status wheel(WheelAxis axis, std::int32_t notches) override {
        return record(fmt::format("wheel {} {}", axis == WheelAxis::Vertical ? "v" : "h", notches));
    }
    base::Status key(std::uint16_t usage, bool down) override {
        return record(fmt::format("key {:#04x} {}", usage, down ? "down" : "up"));
    }

private:
    base::Status record(std::string event) {
        rec_->events.push_back(event);
        if (rec_->refuse == event)
            return base::Error("refused");
        return {};
    }
    std::shared_ptr<Recording> rec_;
};

using Events = std::vector<std::string>;
using protocol::CtrlMessage;

CtrlMessage mouse(float x, float y, std::uint8_t buttons, bool down) {
    return {CtrlMessage::Mouse{x, y, buttons, down}};
}
CtrlMessage key(std::uint16_t usage, bool down) {
    return {CtrlMessage::Key{usage, down}};
}
CtrlMessage scroll(float dx, float dy) {
    return {CtrlMessage::Scroll{dx, dy}};
}
CtrlMessage secure_attention() {
    return {CtrlMessage::SecureAttention{}};
}
CtrlMessage select_monitor(std::uint32_t index) {
    return {CtrlMessage::SelectMonitor{index}};
}
CtrlMessage cursor_request() {
    return {CtrlMessage::CursorRequest{}};
}
CtrlMessage monitor_list() {
    return {CtrlMessage::MonitorList{{protocol::MonitorInfo{1, "Monitor 1", 640, 480, true}}}};
}
CtrlMessage cursor_image() {
    return {CtrlMessage::CursorImage{{137, 80}, {1, 2}}};
}

class InjectorTest : public ::testing::Test {
protected:
    InjectorTest() : injector_(std::make_unique<RecordingBackend>(rec_)) {}

    // Runs the messages, returns what was sent and forgets it.
    Events run(std::initializer_list<protocol::CtrlMessage> messages) {
        for (const auto& m : messages) {
            auto status = injector_.handle(m);
            EXPECT_TRUE(status.ok()) << status.error().display();
        }
        return take();
    }
    Events take() { return std::exchange(rec_->events, {}); }

    std::shared_ptr<Recording> rec_ = std::make_shared<Recording>();
    InputInjector injector_;
};

TEST_F(InjectorTest, MouseWithoutMonitorSendsNothing) {
    EXPECT_EQ(run({mouse(0.5f, 0.5f, 1, true)}), Events{});
    EXPECT_EQ(injector_.held_buttons(), 0);
}

TEST_F(InjectorTest, MouseMovesFirstThenChangesOnlyTheDifferingButtons) {
    struct Case {
        std::uint8_t held;
        std::uint8_t buttons;
        bool down;
        Events sent; // after the move
        std::uint8_t held_after;
    };
    const Case cases[] = {
        {0b00001, 0b00011, true, {"press right"}, 0b00011},
        {0b00101, 0b00000, false, {"release left", "release middle"}, 0},
        {0b00011, 0b00001, false, {"release right"}, 0b00001},
        {0b00001, 0b00001, true, {}, 0b00001},
        {0,
         0b11111,
         true,
         {"press left", "press right", "press middle", "press back", "press forward"},
         0b11111},
        // Bits 5 to 7 are kept in the mask but never reach the platform.
        {0, 0b11100000, true, {}, 0b11100000},
        {0b11100001, 0, false, {"release left"}, 0},
        // A press never releases and a release never presses.
        {0b00011, 0, true, {}, 0b00011},
        {0, 0b00001, false, {}, 0},
    };
    for (const Case& c : cases) {
        InputInjector injector(std::make_unique<RecordingBackend>(rec_));
        injector.monitor = MonitorRect{1920, 0, 1280, 1024};
        ASSERT_TRUE(injector.handle(mouse(0.0f, 0.0f, c.held, true)).ok());
        ASSERT_EQ(injector.held_buttons(), c.held);
        take();

        ASSERT_TRUE(injector.handle(mouse(0.5f, 1.0f, c.buttons, c.down)).ok());
        Events expected = {"move 2560 1023"};
        expected.insert(expected.end(), c.sent.begin(), c.sent.end());
        EXPECT_EQ(take(), expected) << int(c.held) << " -> " << int(c.buttons) << " " << c.down;
        EXPECT_EQ(injector.held_buttons(), c.held_after);
        injector.handle(mouse(0.0f, 0.0f, 0, false)).value(); // release before the next case
    }
}

TEST_F(InjectorTest, WheelRoundsVerticalFirstAndSkipsZero) {
    struct Case {
        float dx;
        float dy;
        Events sent;
    };
    const Case cases[] = {
        {0.0f, 0.4f, {}},
        {0.0f, 0.5f, {"wheel v 1"}},
        {0.0f, -2.5f, {"wheel v -3"}},
        {0.0f, -1.6f, {"wheel v -2"}},
        {1.0f, 1.0f, {"wheel v 1", "wheel h 1"}},
        {-0.7f, 0.0f, {"wheel h -1"}},
        {1e9f, -1e9f, {"wheel v -100", "wheel h 100"}},
        {kNaN, kNaN, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run({scroll(c.dx, c.dy)}), c.sent) << c.dx << ", " << c.dy;
    }
}

TEST_F(InjectorTest, KeysAndTheSecureAttentionSequence) {
    EXPECT_EQ(run({key(0x28, true)}), Events{"key 0x28 down"});
    EXPECT_EQ(injector_.held_keys(), std::vector<std::uint16_t>{0x28});
    EXPECT_EQ(run({key(0x28, false)}), Events{"key 0x28 up"});
    EXPECT_TRUE(injector_.held_keys().empty());

    EXPECT_EQ(run({secure_attention()}), (Events{"key 0xe0 down", "key 0xe2 down", "key 0x4c down",
                                                 "key 0x4c up", "key 0xe2 up", "key 0xe0 up"}));
    EXPECT_TRUE(injector_.held_keys().empty());
}

TEST_F(InjectorTest, OtherMessagesSendNothing) {
    injector_.monitor = MonitorRect{0, 0, 100, 100};
    EXPECT_EQ(run({select_monitor(2), cursor_request(), monitor_list(), cursor_image()}), Events{});
    EXPECT_EQ(injector_.monitor, (MonitorRect{0, 0, 100, 100}));
}

TEST_F(InjectorTest, PlatformRefusalEndsTheStepWithItsText) {
    struct Case {
        std::vector<protocol::CtrlMessage> before;
        protocol::CtrlMessage message;
        std::string refused;
        std::string error;
        Events sent;
        std::vector<std::uint16_t> keys_after = {};
    };
    const Case cases[] = {
        {{}, mouse(0, 0, 1, true), "move 0 0", "move_mouse: refused", {"move 0 0"}},
        {{},
         mouse(0, 0, 0b111, true),
         "press right",
         "button press: refused",
         {"move 0 0", "press left", "press right"}},
        {{mouse(0, 0, 0b11, true)},
         mouse(0, 0, 0, false),
         "release left",
         "button release: refused",
         {"move 0 0", "release left"}},
        {{}, key(0x04, true), "key 0x04 down", "key Press: refused", {"key 0x04 down"}},
        {{key(0x04, true)},
         key(0x04, false),
         "key 0x04 up",
         "key Release: refused",
         {"key 0x04 up"},
         {0x04}},
        {{}, scroll(1, 1), "wheel v 1", "scroll v: refused", {"wheel v 1"}},
        {{}, scroll(1, 1), "wheel h 1", "scroll h: refused", {"wheel v 1", "wheel h 1"}},
        {{},
         secure_attention(),
         "key 0xe2 down",
         "sas press Alt: refused",
         {"key 0xe0 down", "key 0xe2 down"},
         {0xe0}}, // Control, already pressed, stays pressed
        {{},
         secure_attention(),
         "key 0xe2 up",
         "sas release Alt: refused",
         {"key 0xe0 down", "key 0xe2 down", "key 0x4c down", "key 0x4c up", "key 0xe2 up"},
         {0xe0, 0xe2}},
        {{key(0x04, true)},
         key(0x05, true),
         "key 0x05 down",
         "key Press: refused",
         {"key 0x05 down"},
         {0x04}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        auto rec = std::make_shared<Recording>();
        InputInjector injector(std::make_unique<RecordingBackend>(rec));
        injector.monitor = MonitorRect{0, 0, 100, 100};
        for (const auto& m : c.before)
            ASSERT_TRUE(injector.handle(m).ok());
        const std::uint8_t held_buttons = injector.held_buttons();
        rec->events.clear();
        rec->refuse = c.refused;

        auto status = injector.handle(c.message);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().display(), c.error);
        EXPECT_EQ(status.error().chain().size(), 1u);
        EXPECT_EQ(rec->events, c.sent);
        // The button mask is left as it was, even for a button of the event that went through.
        EXPECT_EQ(injector.held_buttons(), held_buttons);
        EXPECT_EQ(injector.held_keys(), c.keys_after);
        rec->refuse.reset();
    }
}

TEST_F(InjectorTest, DroppingReleasesHeldKeysThenHeldButtons) {
    {
        InputInjector injector(std::make_unique<RecordingBackend>(rec_));
        injector.monitor = MonitorRect{0, 0, 100, 100};
        for (const auto& m : {key(0xE1, true), key(0x04, true), key(0x05, true), key(0x04, false),
                              mouse(0, 0, 0b101001, true)}) {
            ASSERT_TRUE(injector.handle(m).ok());
        }
        take();
        rec_->refuse = "key 0xe1 up"; // one failed release does not stop the others
    }
    EXPECT_EQ(take(), (Events{"key 0xe1 up", "key 0x05 up", "release left", "release back"}));
}

} // namespace
} // namespace tarno::media
