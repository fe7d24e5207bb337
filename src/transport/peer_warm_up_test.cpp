#include "transport/peer_warm_up.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace tarno::transport {
namespace {

// The warm-up's GStreamer threads must find GIO's socket types registered already: libnice
// registering them there, while the window's start held GLib's class-init lock and waited for
// them, hung the host before it ever dialed.
TEST(PeerStackWarmUp, GioSocketTypesAreRegisteredBeforeItsThreadsRun) {
    if (g_type_from_name("GSocketAddress") != G_TYPE_INVALID)
        GTEST_SKIP() << "an earlier case in this process registered them";
    PeerStackWarmUp warm_up;
    for (const char* name : {"GSocketAddress", "GInetSocketAddress", "GSocket"})
        EXPECT_NE(g_type_from_name(name), G_TYPE_INVALID) << name;
}

} // namespace
} // namespace tarno::transport
