#include "media/monitors.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <xcb/xcb.h>

namespace tarno::media {
namespace {

TEST(ListMonitors, XvfbScreenIsOnePrimaryMonitorAtOrigin) {
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no DISPLAY";
    int screen_num = 0;
    xcb_connection_t* conn = xcb_connect(nullptr, &screen_num);
    ASSERT_EQ(xcb_connection_has_error(conn), 0);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    const std::uint32_t w = screen->width_in_pixels, h = screen->height_in_pixels;
    xcb_disconnect(conn);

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
