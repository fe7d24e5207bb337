// The first picture's train against a simulated router: a token bucket that lets its burst
// through at the line's rate, then the link's rate, with a drop-tail queue behind it.
#include "transport/start_probe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tarno::transport {
namespace {

constexpr std::uint32_t kPacket = 1200;
constexpr double kLineBps = 1e9;
constexpr std::int64_t kReceiverClockUs = 5'555'555'555;

struct Router {
    double rate_bps;
    double bucket_bytes; // 0: none, the line's rate is the link's
    double queue_ms;
    bool batched = false; // the receiver stamps four arrivals eleven from the end together
};

// When each packet of a burst sent at t = 0 reaches the receiver (its clock); none: dropped.
std::vector<std::optional<std::int64_t>> arrivals(const Router& r, std::size_t packets) {
    std::vector<std::optional<std::int64_t>> out;
    double tokens = r.bucket_bytes;
    double line_free_s = 0;
    double link_free_s = 0; // when the bucket's rate has let the queued bytes out
    for (std::size_t i = 0; i < packets; ++i) {
        const double t = std::max(line_free_s, 0.0) + kPacket * 8 / kLineBps;
        line_free_s = t;
        double leaves = t;
        if (r.bucket_bytes > 0 && tokens >= kPacket && link_free_s <= t) {
            tokens -= kPacket;
        } else if (r.bucket_bytes > 0) {
            leaves = std::max(link_free_s, t) + kPacket * 8 / r.rate_bps;
            if ((leaves - t) * 1000 > r.queue_ms) {
                out.push_back(std::nullopt);
                continue;
            }
            link_free_s = leaves;
        }
        out.push_back(static_cast<std::int64_t>(leaves * 1e6) + 20'000 + kReceiverClockUs);
    }
    if (r.batched && out.size() >= 11)
        for (std::size_t i = out.size() - 11; i < out.size() - 8; ++i)
            if (out[i] && out[out.size() - 8])
                out[i] = out[out.size() - 8];
    return out;
}

// A first picture of `picture_bytes` through the probe and `router`, after a lone small packet;
// then its report. The controller's target after it.
struct Probed {
    std::optional<double> link_bps;
    std::uint32_t target_bps;
    std::size_t at_once = 0;
};

Probed probe_through(const Router& router, std::uint32_t picture_bytes) {
    StartProbe probe;
    std::vector<PacketFeedback> train;
    Probed out;
    const std::size_t packets = picture_bytes / kPacket;
    // A packet of its own comes first, 10 ms before the picture (as a session's first does):
    // too small to be the train.
    EXPECT_TRUE(probe.take(100, -10'000).at_once);
    for (std::size_t i = 0; i < packets; ++i) {
        const auto now = static_cast<std::int64_t>(i); // the payloader's pace: 1 us a packet
        const auto turn = probe.take(kPacket, now);
        if (!turn.at_once)
            break;
        ++out.at_once;
        train.push_back({now, std::nullopt, kPacket});
    }
    const auto arrived = arrivals(router, train.size());
    for (std::size_t i = 0; i < train.size(); ++i)
        train[i].received_us = arrived[i];
    out.link_bps = probe.on_feedback(train);
    CongestionController controller;
    if (out.link_bps)
        controller.on_probe(*out.link_bps);
    out.target_bps = controller.target_bps();
    return out;
}

// A router's burst is not taken for the link: what follows it arrives at the link's rate, so a
// slow link reads as slow, and only an open one lifts the target (to most of the controller's
// ceiling); a slow reading leaves the target to the controller's own start.
TEST(StartProbe, TellsAnOpenLinkFromATokenBucketBeforeASlowOne) {
    const CongestionController::Limits limits;
    struct Case {
        const char* name;
        Router router;
        double low_bps, high_bps; // where the measured rate must lie
        bool fast;                // the target follows it
    };
    const Case cases[] = {
        {"open link", {kLineBps, 0, 0}, double(limits.max_bps), 1e12, true},
        {"2 Mbit/s behind a 32 KB bucket", {2e6, 32'000, 100}, 1.8e6, 2.4e6, false},
        {"5 Mbit/s behind a 32 KB bucket", {5e6, 32'000, 100}, 4.5e6, 6e6, false},
        {"5 Mbit/s, four arrivals stamped in a batch", {5e6, 32'000, 100, true}, 4.5e6, 6e6, false},
        {"40 Mbit/s behind a 32 KB bucket", {40e6, 32'000, 100}, 36e6, 48e6, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Probed p = probe_through(c.router, 200'000);
        EXPECT_LE(p.at_once * (kPacket + 0.0), kProbeBytes + kPacket);
        ASSERT_TRUE(p.link_bps);
        EXPECT_GE(*p.link_bps, c.low_bps);
        EXPECT_LE(*p.link_bps, c.high_bps);
        if (c.fast)
            EXPECT_EQ(p.target_bps, static_cast<std::uint32_t>(
                                        0.85 * std::min(*p.link_bps, double(limits.max_bps))));
        else
            EXPECT_EQ(p.target_bps, limits.start_bps);
    }
}

// A train that lost a packet (a 1 Mbit/s router's queue overflowed) or that was too short to get
// past a bucket proves nothing: the target stays at its start.
TEST(StartProbe, ALostPacketOrAShortTrainTellsNothing) {
    const CongestionController::Limits limits;
    const Probed lost = probe_through({1e6, 32'000, 100}, 200'000);
    EXPECT_FALSE(lost.link_bps);
    EXPECT_EQ(lost.target_bps, limits.start_bps);
    const Probed small = probe_through({kLineBps, 0, 0}, 20'000);
    EXPECT_FALSE(small.link_bps);
    EXPECT_EQ(small.target_bps, limits.start_bps);
}

// The train is the session's first picture's start only: a later picture, retransmissions and
// what comes after the train are paced; the report of a later packet closes the measurement.
TEST(StartProbe, TheTrainEndsWithItsBytesOrAGap) {
    StartProbe probe;
    std::vector<PacketFeedback> sent;
    std::int64_t now = 0;
    for (int i = 0; i < 20; ++i, ++now) { // 24 KB of a first picture
        ASSERT_TRUE(probe.take(kPacket, now).at_once);
        sent.push_back({now, now + kReceiverClockUs, kPacket});
    }
    now += 33'000; // the next picture
    const auto next = probe.take(kPacket, now);
    EXPECT_FALSE(next.at_once);
    EXPECT_TRUE(next.train_ended);
    EXPECT_FALSE(probe.take(kPacket, now + 1).train_ended);
    EXPECT_FALSE(probe.take(kPacket, now + 2).at_once);
    // The report holds the train and the later packet: all reported, too short to count.
    sent.push_back({now, now + kReceiverClockUs, kPacket});
    EXPECT_FALSE(probe.on_feedback(std::span(sent).first(10)));
    EXPECT_FALSE(probe.on_feedback(std::span(sent).subspan(10)));
    EXPECT_FALSE(probe.on_feedback(sent));
}

// Once congestion was seen, the controller knows the link better than a probe.
TEST(StartProbe, ControllerTakesAProbeOnlyBeforeCongestion) {
    CongestionController controller;
    controller.on_probe(1e9);
    EXPECT_EQ(controller.target_bps(),
              static_cast<std::uint32_t>(0.85 * CongestionController::Limits{}.max_bps));
    CongestionController cut;
    cut.on_time(0, true);
    cut.on_feedback(std::vector<PacketFeedback>{{0, 10, kPacket}}, 1);
    cut.on_time(2'000'000, true); // feedback stayed away while media went out: a cut
    const auto after = cut.target_bps();
    cut.on_probe(1e9);
    EXPECT_EQ(cut.target_bps(), after);
}

} // namespace
} // namespace tarno::transport
