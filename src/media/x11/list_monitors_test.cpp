#include "media/monitors.hpp"
#include "media/x11/connection.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tarno::media {
namespace {

TEST(ListMonitors, XvfbScreenIsOnePrimaryMonitorAtOrigin) {
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no DISPLAY";
    auto conn = x11::Connection::open();
    ASSERT_TRUE(conn.ok()) << conn.error().display();
    const std::uint32_t w = conn->screen()->width_in_pixels, h = conn->screen()->height_in_pixels;

    auto monitors = list_monitors();
    ASSERT_TRUE(monitors.ok()) << monitors.error().display();
    ASSERT_EQ(monitors->size(), 1u);
    const Monitor& m = monitors->front();
    EXPECT_EQ(m.info, (MonitorInfo{1, "screen", w, h, true}));
    EXPECT_EQ(m.rect,
              (MonitorRect{0, 0, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)}));
}

TEST(ListMonitors, NoDisplayIsAnEnumerationError) {
    const char* saved = std::getenv("DISPLAY");
    const std::string keep = saved != nullptr ? saved : "";
    setenv("DISPLAY", ":9999", 1);
    auto monitors = list_monitors();
    if (saved != nullptr)
        setenv("DISPLAY", keep.c_str(), 1);
    else
        unsetenv("DISPLAY");
    ASSERT_FALSE(monitors.ok());
    EXPECT_TRUE(monitors.error().display().starts_with("enumerate monitors: "))
        << monitors.error().display();
}

} // namespace
} // namespace tarno::media
