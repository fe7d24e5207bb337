// The capture of the X screen as a remote viewer sees it: a frame when the picture changes
// (the pointer's moves included, the pointer drawn in), none while it is static, and
// always the monitor it was started on, whatever happens to the others.
#include "base/timeout.hpp"
#include "media/media_testing.hpp"
#include "media/monitors.hpp"
#include "media/screen_capturer.hpp"
#include "media/test_support.hpp"
#include "media/x11/testing/display_fixture.hpp"
#include "media/x11/testing/screen_picture.hpp"
#include "media/x11/testing/test_pointer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

namespace tarno::media {
namespace {

using namespace std::chrono_literals;

// Long enough for a loaded machine; a frame that is due comes well before.
constexpr auto kFrameWait = 10s;

using Bgr = std::array<std::uint8_t, 3>;

std::vector<std::uint8_t> solid_picture(std::uint32_t w, std::uint32_t h, Bgr colour) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < px.size(); i += 4)
        std::copy(colour.begin(), colour.end(), px.begin() + static_cast<std::ptrdiff_t>(i));
    return px;
}

Bgr pixel(const CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = f.data.data() + std::size_t{y} * f.stride + std::size_t{x} * 4;
    return {p[0], p[1], p[2]};
}

// The next frame, or none when `wait` passes first.
std::optional<CapturedFrame> next_within(CaptureSource& source, std::chrono::nanoseconds wait) {
    auto r = testing::run(base::timeout(std::chrono::duration_cast<base::Clock::Duration>(wait),
                                        source.next_frame()));
    if (!r)
        return std::nullopt;
    EXPECT_TRUE(r->ok()) << r->error().display();
    return r->ok() ? std::move(**r) : std::nullopt;
}

// Xvfb's RandR does some changes while xrandr reports a failure of a later step (turning
// the output off: it cannot shrink the screen), so `checked` only where it must succeed.
void xrandr(const std::string& args, bool checked = true) {
    int status = 0;
    const std::string out = testing::command_output("xrandr " + args + " 2>&1", status);
    if (checked) {
        EXPECT_EQ(status, 0) << "xrandr " << args << ": " << out;
    }
}

class ChangeCapture : public x11::testing::DisplayTest {
protected:
    void SetUp() override {
        DisplayTest::SetUp();
        if (!ready())
            return;
        auto monitors = list_monitors();
        ASSERT_TRUE(monitors.ok());
        width_ = static_cast<std::uint32_t>(monitors->at(0).rect.width);
        height_ = static_cast<std::uint32_t>(monitors->at(0).rect.height);
    }
    std::uint32_t width_ = 0, height_ = 0;
};

TEST_F(ChangeCapture, StaticScreenGivesOneFrameAndAChangeGivesTheNext) {
    const Bgr grey{0x50, 0x50, 0x50}, blue{0xc0, 0x30, 0x20};
    x11::ScreenPicture shown(solid_picture(width_, height_, grey),
                             static_cast<std::uint16_t>(width_),
                             static_cast<std::uint16_t>(height_));
    auto pointer = x11::TestPointer::hidden();
    ScreenCapturer capturer;

    auto first = next_within(capturer, kFrameWait);
    ASSERT_TRUE(first);
    EXPECT_EQ(pixel(*first, width_ / 2, height_ / 2), grey);
    EXPECT_FALSE(next_within(capturer, 1s)) << "a static screen gave a second frame";

    shown.update(solid_picture(width_, height_, blue));
    auto changed = next_within(capturer, kFrameWait);
    ASSERT_TRUE(changed);
    EXPECT_EQ(pixel(*changed, 0, 0), blue);
    EXPECT_EQ(pixel(*changed, width_ - 1, height_ - 1), blue);
    // Destruction stops the quiet capture (it waits for no frame).
}

// The pointer's image is in the frame at its place, and moving it is a change, whether a
// device moves it or an application warps it (which no raw motion follows).
TEST_F(ChangeCapture, PointerIsDrawnWhereItIs) {
    const Bgr grey{0x40, 0x40, 0x40}, red{0x10, 0x20, 0xff};
    constexpr std::uint16_t kSide = 16;
    x11::ScreenPicture shown(solid_picture(width_, height_, grey),
                             static_cast<std::uint16_t>(width_),
                             static_cast<std::uint16_t>(height_));
    x11::TestPointer pointer(kSide, red[2], red[1], red[0]);
    pointer.move_to(100, 200);
    ScreenCapturer capturer;

    auto shows_pointer_at = [&](const CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
        return pixel(f, x, y) == red && pixel(f, x + kSide - 1, y + kSide - 1) == red &&
               pixel(f, x - 1, y) == grey && pixel(f, x + kSide, y) == grey &&
               pixel(f, x, y + kSide) == grey;
    };
    auto first = next_within(capturer, kFrameWait);
    ASSERT_TRUE(first);
    EXPECT_TRUE(shows_pointer_at(*first, 100, 200));

    struct Move {
        const char* how;
        void (x11::TestPointer::*move)(std::int16_t, std::int16_t);
        std::uint32_t x, y;
    };
    const Move moves[] = {{"moved as a mouse does", &x11::TestPointer::move_to, 300, 50},
                          {"warped", &x11::TestPointer::warp_to, 500, 120}};
    std::uint32_t was_x = 100, was_y = 200;
    for (const Move& m : moves) {
        (pointer.*m.move)(static_cast<std::int16_t>(m.x), static_cast<std::int16_t>(m.y));
        auto moved = next_within(capturer, kFrameWait);
        ASSERT_TRUE(moved) << "the pointer " << m.how << " gave no frame";
        EXPECT_TRUE(shows_pointer_at(*moved, m.x, m.y)) << m.how;
        EXPECT_EQ(pixel(*moved, was_x, was_y), grey) << m.how;
        was_x = m.x;
        was_y = m.y;
    }
}

// A monitor that comes in front of ours in the numbering does not take the capture over,
// and when ours goes, the capture ends even though a monitor with its number remains.
TEST_F(ChangeCapture, CaptureStaysOnItsMonitorAndEndsWhenItGoes) {
    struct Restore {
        ~Restore() {
            xrandr("--output screen --auto");
            xrandr("--delmonitor tarno-test", false);
        }
    } restore;
    x11::ScreenPicture shown(solid_picture(width_, height_, {0x60, 0x60, 0x60}),
                             static_cast<std::uint16_t>(width_),
                             static_cast<std::uint16_t>(height_));
    auto pointer = x11::TestPointer::hidden();
    ScreenCapturer capturer;
    ASSERT_TRUE(testing::run(capturer.select_monitor(1)).ok());
    ASSERT_TRUE(next_within(capturer, kFrameWait));

    xrandr("--setmonitor tarno-test 640/0x480/0+0+0 none");
    auto listed = list_monitors();
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 2u);
    ASSERT_EQ(find_monitor(*listed, 1)->info.width, 640u) << "the new monitor is not number 1";
    // A RandR event makes the capture look its monitor up again.
    xrandr("--dpi 96");
    shown.update(solid_picture(width_, height_, {0x70, 0x70, 0x70}));
    auto after = next_within(capturer, kFrameWait);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->width, width_);
    EXPECT_EQ(after->height, height_);
    EXPECT_EQ(after->monitor_index, 1u);

    // Our monitor's output goes off, as when it is unplugged.
    xrandr("--output screen --off", false);
    listed = list_monitors();
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    ASSERT_EQ(find_monitor(*listed, 1)->info.width, 640u);
    for (int i = 0; i < 3; ++i) {
        auto r = testing::run(base::timeout(kFrameWait, capturer.next_frame()));
        ASSERT_TRUE(r) << "the capture did not end";
        ASSERT_TRUE(r->ok());
        if (!**r)
            break;
        EXPECT_LT(i, 2) << "more frames than the queue holds";
    }
    auto again = testing::run(capturer.next_frame());
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);
}

} // namespace
} // namespace tarno::media
