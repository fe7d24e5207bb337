#include "transport/peer_liveness.hpp"

#include <atomic>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tarno::transport {
namespace {

using namespace std::chrono_literals;

void settle(boost::asio::io_context& ctx) {
    ctx.restart();
    ctx.poll();
}

// Packets arrive at the given times (seconds after the start); the watch must end exactly one
// limit (30 s) after the last of them, to within its tenth-of-a-limit step.
TEST(UntilSilent, EndsOneLimitAfterTheLastPacketAndNotBefore) {
    struct Case {
        const char* name;
        std::vector<int> packets;
        int silent_from; // the last packet, or 0
    };
    const Case cases[] = {
        {"no packet at all", {}, 0},
        {"steady packets, then none", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10},
        {"gaps just under the limit", {29, 58, 87}, 87},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context ctx;
        base::ManualClock clock;
        std::atomic<std::uint64_t> received{0};
        auto watch = base::spawn(ctx.get_executor(), until_silent(clock, kPeerSilenceLimit,
                                                                  [&] { return received.load(); }));
        std::size_t next = 0;
        int ended_at = -1;
        for (int t = 1; t <= 200 && ended_at < 0; ++t) {
            clock.advance(1s);
            if (next < c.packets.size() && c.packets[next] == t) {
                ++received;
                ++next;
            }
            settle(ctx);
            if (watch.is_finished())
                ended_at = t;
        }
        EXPECT_GE(ended_at, c.silent_from + 30);
        EXPECT_LE(ended_at, c.silent_from + 33);
    }
}

TEST(UntilSilent, ReasonNamesTheLimit) {
    EXPECT_EQ(silence_reason(kPeerSilenceLimit), "nothing received from the peer for 30 s");
    EXPECT_EQ(silence_reason(2500ms), "nothing received from the peer for 2.5 s");
}

} // namespace
} // namespace tarno::transport
