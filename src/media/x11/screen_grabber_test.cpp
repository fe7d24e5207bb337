#include "media/monitors.hpp"
#include "media/screen_grabber.hpp"
#include "media/x11/testing/display_fixture.hpp"
#include "media/x11/testing/screen_picture.hpp"
#include "media/x11/testing/test_pointer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace tarno::media {
namespace {

struct Screen {
    std::uint16_t width, height;
};

Screen screen_size() {
    auto monitors = list_monitors();
    EXPECT_TRUE(monitors.ok());
    const auto& r = monitors->at(0).rect;
    return {static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height)};
}

std::vector<std::uint8_t> random_picture(Screen s, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> px(std::size_t{s.width} * s.height * 4);
    for (auto& b : px)
        b = static_cast<std::uint8_t>(rng());
    return px;
}

// B, G, R of every pixel equal; the fourth byte is undefined in X images.
bool same_colours(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (i % 4 != 3 && a[i] != b[i])
            return false;
    return true;
}

using ScreenGrabberTest = x11::testing::DisplayTest;

TEST_F(ScreenGrabberTest, GrabsTheScreenAsShown) {
    const Screen s = screen_size();
    const auto picture = random_picture(s, 1);
    x11::ScreenPicture shown(picture, s.width, s.height);
    auto pointer = x11::TestPointer::hidden();

    auto grabber = open_screen_grabber(1);
    ASSERT_TRUE(grabber.ok()) << grabber.error().display();
    CapturedFrame frame;
    ASSERT_EQ((*grabber)->grab(frame), CaptureStatus::ok) << (*grabber)->error().display();
    EXPECT_EQ(frame.width, s.width);
    EXPECT_EQ(frame.height, s.height);
    EXPECT_EQ(frame.stride, s.width * 4u);
    EXPECT_TRUE(same_colours(frame.data.span(), picture));
}

// Frames view the shared images: a frame keeps its pixels while later grabs go on, and
// when every image is lent out the grab has nothing to grab into; the change it was
// taking stays due and comes once an image is free again.
TEST_F(ScreenGrabberTest, LentImagesAreNotOverwritten) {
    const Screen s = screen_size();
    const auto first = random_picture(s, 2), second = random_picture(s, 3);
    x11::ScreenPicture shown(first, s.width, s.height);
    auto pointer = x11::TestPointer::hidden();
    auto grabber = open_screen_grabber(1);
    ASSERT_TRUE(grabber.ok());

    std::vector<CapturedFrame> held(4);
    ASSERT_EQ((*grabber)->grab(held[0]), CaptureStatus::ok);
    // Each later grab waits for a change: repaint before each.
    for (std::size_t i = 1; i < held.size(); ++i) {
        shown.update(second);
        ASSERT_EQ((*grabber)->grab(held[i]), CaptureStatus::ok);
    }
    shown.update(second);
    CapturedFrame extra;
    EXPECT_EQ((*grabber)->grab(extra), CaptureStatus::timeout);
    EXPECT_TRUE(same_colours(held[0].data.span(), first));
    EXPECT_TRUE(same_colours(held[3].data.span(), second));

    held[0] = CapturedFrame{};
    ASSERT_EQ((*grabber)->grab(extra), CaptureStatus::ok);
    EXPECT_TRUE(same_colours(extra.data.span(), second));
}

TEST_F(ScreenGrabberTest, UnknownMonitorIsInterrupted) {
    auto grabber = open_screen_grabber(9);
    ASSERT_TRUE(grabber.ok());
    CapturedFrame frame;
    EXPECT_EQ((*grabber)->grab(frame), CaptureStatus::interrupted);
}

} // namespace
} // namespace tarno::media
