#include "transport/pacer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarno::transport {
namespace {

constexpr std::uint32_t kSize = 1200;

// Sends `count` packets queued at `from_us`, each at the first moment the pacer allows.
std::vector<std::int64_t> send_queued(Pacer& pacer, int count, std::int64_t from_us) {
    std::vector<std::int64_t> times;
    std::int64_t now = from_us;
    for (int i = 0; i < count; ++i) {
        now = std::max(now, pacer.release_at_us(now));
        pacer.sent(kSize, now);
        times.push_back(now);
    }
    return times;
}

// A large picture queued at once: a few milliseconds' worth, and at least kPacerBurstBytes,
// leaves at once, the rest one packet time apart; after a pause the same again, no more.
TEST(Pacer, QueuedPacketsLeaveAtTheRateAfterASmallBurst) {
    struct Case {
        std::uint32_t rate_bps;
        int at_once; // the burst's worth, plus the packet that finds the bucket below it
    };
    const Case cases[] = {{150'000, 11}, {2'000'000, 11}, {30'000'000, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate_bps);
        Pacer pacer(c.rate_bps);
        const double packet_us = kSize * 8e6 / c.rate_bps;
        for (std::int64_t start : {std::int64_t(0), std::int64_t(60'000'000)}) {
            const auto times = send_queued(pacer, 100, start);
            int at_once = 0;
            while (at_once < int(times.size()) && times[at_once] == start)
                ++at_once;
            EXPECT_EQ(at_once, c.at_once);
            // The first after the burst waits no longer than a packet time.
            EXPECT_LE(times[at_once] - start, packet_us);
            for (std::size_t i = at_once + 1; i < times.size(); ++i)
                EXPECT_NEAR(times[i] - times[i - 1], packet_us, 1.0) << i;
        }
    }
}

// The packet already waiting takes the new rate: a slow pacer that speeds up sends it at once
// (not one slow packet time later), a fast one that slows down holds it for the slow rate.
TEST(Pacer, ANewRateSetsTheWaitOfTheNextPacket) {
    struct Case {
        std::uint32_t from_bps;
        std::uint32_t to_bps;
        int sent;       // at once, at the old rate
        double wait_us; // for the next packet at the new rate
    };
    const Case cases[] = {
        // At 150 kbit/s it would have waited 64 ms.
        {150'000, 6'000'000, 11, (11 * kSize - kPacerBurstBytes) * 8e6 / 6'000'000},
        {6'000'000, 150'000, 14, (14 * kSize - kPacerBurstBytes) * 8e6 / 150'000},
        {2'000'000, 0, 11, (11 * kSize - kPacerBurstBytes) * 8e6 / kPacerMinRateBps},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from_bps) + " to " + std::to_string(c.to_bps));
        Pacer pacer(c.from_bps);
        for (int i = 0; i < c.sent; ++i)
            pacer.sent(kSize, 1'000);
        pacer.set_rate(c.to_bps);
        EXPECT_NEAR(pacer.release_at_us(1'000) - 1'000, c.wait_us, 1.0);
    }
}

} // namespace
} // namespace tarno::transport
