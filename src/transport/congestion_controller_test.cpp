// The controller against a simulated link, in simulated time: a sender paced at the target
// through Pacer, a drop-tail bottleneck that both directions share (the feedback waits in the
// same queue, as behind a home router), and a receiver that reports every packet's arrival or
// loss every 50 ms; and against hand-made feedback for the rules the link does not reach.
#include "transport/congestion_controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <queue>
#include <random>
#include <vector>

#include "transport/pacer.hpp"

namespace tarno::transport {
namespace {

constexpr std::uint32_t kPacketSize = 1200;
constexpr std::int64_t kPropagationUs = 20'000; // each way
constexpr std::int64_t kReportIntervalUs = 50'000;
constexpr std::int64_t kTickUs = 25'000;
constexpr std::int64_t kReceiverClockUs = 7'777'777'777; // the receiver's clock is elsewhere
constexpr std::int64_t kSecondUs = 1'000'000;
constexpr double kBacklogS = 0.02; // waiting to leave at the target, as the send queue tells it

struct RateStep {
    double from_s;
    double bps;
};

struct Link {
    std::vector<RateStep> rates; // the bottleneck's rate from each time on
    double queue_ms;
    double random_loss = 0; // of the datagrams either way, before the queue
    double jitter_ms = 0;   // up to this much more delay for each media packet, reordering them
};

double rate_at(const Link& link, double t_s) {
    double bps = link.rates.front().bps;
    for (const auto& s : link.rates)
        if (t_s >= s.from_s)
            bps = s.bps;
    return bps;
}

// What one run gave, per second of simulated time.
struct Recording {
    std::vector<double> sent_bytes;
    std::vector<double> delivered_bytes;
    std::vector<double> max_wait_ms; // in the bottleneck's queue, by the time of entry
    std::uint64_t media_sent = 0;
    std::uint64_t media_lost = 0;
    std::uint32_t lowest_target = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t highest_target = 0;
    std::uint32_t last_target = 0;
    std::vector<std::uint32_t> targets; // at the end of each second
};

// `picture_packets`: the sender makes 30 pictures a second of that many packets; 0: it always
// has more than the target.
Recording simulate(const Link& link, double seconds, std::size_t picture_packets = 0) {
    CongestionController controller;
    Pacer pacer(controller.target_bps());
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(0, 1);

    const auto end_us = static_cast<std::int64_t>(seconds * kSecondUs);
    const auto bins = static_cast<std::size_t>(std::ceil(seconds));
    Recording run;
    run.sent_bytes.assign(bins, 0);
    run.delivered_bytes.assign(bins, 0);
    run.max_wait_ms.assign(bins, 0);
    run.targets.assign(bins, 0);
    auto bin = [&](std::int64_t t_us) {
        return std::min<std::size_t>(static_cast<std::size_t>(t_us / kSecondUs), bins - 1);
    };

    enum class Kind { SenderWake, Tick, MediaArrives, Report, FeedbackArrives };
    struct Event {
        std::int64_t at_us;
        std::uint64_t order;
        Kind kind;
        std::size_t index;
        bool operator>(const Event& o) const {
            return at_us != o.at_us ? at_us > o.at_us : order > o.order;
        }
    };
    std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
    std::uint64_t order = 0;
    auto at = [&](std::int64_t t, Kind kind, std::size_t index = 0) {
        events.push({t, order++, kind, index});
    };

    // The bottleneck: when a datagram entering at `t` leaves it, or none when dropped.
    std::int64_t link_free_us = 0;
    auto enter = [&](std::int64_t t, std::uint32_t size) -> std::optional<std::int64_t> {
        if (link.random_loss > 0 && uniform(random) < link.random_loss)
            return std::nullopt;
        if (link_free_us - t > link.queue_ms * 1000)
            return std::nullopt;
        const double bps = rate_at(link, double(t) / kSecondUs);
        link_free_us = std::max(t, link_free_us) + static_cast<std::int64_t>(size * 8e6 / bps);
        return link_free_us;
    };

    struct Sent {
        std::int64_t sent_us;
        std::optional<std::int64_t> received_us; // as the receiver's clock reads
    };
    std::vector<Sent> packets;
    std::vector<std::vector<std::size_t>> reports; // the packets each one covers
    std::size_t reported = 0;                      // the receiver's first unreported packet
    std::optional<std::size_t> highest_received;
    bool sent_since_tick = false;
    const std::int64_t picture_us = kSecondUs / 30;
    auto made_by = [&](std::int64_t t) {
        return picture_packets > 0 ? static_cast<std::size_t>(t / picture_us + 1) * picture_packets
                                   : std::numeric_limits<std::size_t>::max();
    };

    std::int64_t wake_us = 0;
    at(0, Kind::SenderWake);
    at(0, Kind::Tick);
    at(kReportIntervalUs, Kind::Report);
    while (!events.empty() && events.top().at_us < end_us) {
        const Event e = events.top();
        events.pop();
        const std::int64_t now = e.at_us;
        switch (e.kind) {
        case Kind::SenderWake: {
            if (now != wake_us)
                break; // an earlier wake took its place
            pacer.set_rate(controller.target_bps());
            while (packets.size() < made_by(now) && pacer.release_at_us(now) <= now) {
                pacer.sent(kPacketSize, now);
                sent_since_tick = true;
                packets.push_back({now, std::nullopt});
                ++run.media_sent;
                run.sent_bytes[bin(now)] += kPacketSize;
                const double wait_ms = std::max<std::int64_t>(0, link_free_us - now) / 1000.0;
                if (auto leaves = enter(now, kPacketSize)) {
                    run.max_wait_ms[bin(now)] = std::max(run.max_wait_ms[bin(now)], wait_ms);
                    const auto jitter_us =
                        static_cast<std::int64_t>(uniform(random) * link.jitter_ms * 1000);
                    at(*leaves + kPropagationUs + jitter_us, Kind::MediaArrives,
                       packets.size() - 1);
                } else {
                    ++run.media_lost;
                }
            }
            const std::int64_t next = packets.size() < made_by(now)
                                          ? pacer.release_at_us(now)
                                          : (now / picture_us + 1) * picture_us;
            wake_us = std::max(next, now + 1);
            at(wake_us, Kind::SenderWake);
            break;
        }
        case Kind::Tick: {
            const std::size_t waiting = made_by(now) - std::min(made_by(now), packets.size());
            const bool backlogged =
                double(waiting) * kPacketSize * 8 > controller.target_bps() * kBacklogS;
            controller.on_time(now, sent_since_tick, backlogged);
            sent_since_tick = false;
            run.last_target = controller.target_bps();
            run.lowest_target = std::min(run.lowest_target, run.last_target);
            run.highest_target = std::max(run.highest_target, run.last_target);
            run.targets[bin(now)] = run.last_target;
            at(now + kTickUs, Kind::Tick);
            break;
        }
        case Kind::MediaArrives:
            packets[e.index].received_us = now + kReceiverClockUs;
            run.delivered_bytes[bin(now)] += kPacketSize;
            highest_received = std::max(highest_received.value_or(0), e.index);
            break;
        case Kind::Report: {
            // Everything up to the highest arrival; what is missing below it was lost, or
            // is a reordered packet still on its way, and is reported lost as a receiver does.
            at(now + kReportIntervalUs, Kind::Report);
            if (!highest_received || *highest_received < reported)
                break;
            std::vector<std::size_t> covered;
            for (std::size_t s = reported; s <= *highest_received; ++s)
                covered.push_back(s);
            reported = *highest_received + 1;
            const auto size = static_cast<std::uint32_t>(40 + 2 * covered.size());
            if (auto leaves = enter(now, size)) {
                reports.push_back(std::move(covered));
                at(*leaves + kPropagationUs, Kind::FeedbackArrives, reports.size() - 1);
            }
            break;
        }
        case Kind::FeedbackArrives: {
            std::vector<PacketFeedback> feedback;
            for (std::size_t s : reports[e.index])
                feedback.push_back({packets[s].sent_us, packets[s].received_us, kPacketSize});
            controller.on_feedback(feedback, now);
            if (wake_us > now) { // a new target may let the next packet go now
                wake_us = now;
                at(now, Kind::SenderWake);
            }
            break;
        }
        }
    }
    return run;
}

// What one run says against its link, from the end of the start on.
struct Figures {
    double used = 0;         // delivered over what the link (or the controller's max) carries
    double worst_second = 0; // the highest second's sending rate over the link's rate
    double max_wait_ms = 0;  // after the start's overshoot has drained
    double loss = 0;         // of all media sent
    double converged_s = -1; // the first second that delivered kMost of the link
    double reopened_s = -1;  // after the link's last rise, the time to deliver kMost of it
};

constexpr double kMost = 0.7;
constexpr double kFromS = 3;      // the start's fast increase is over by then
constexpr double kConvergedS = 5; // and the queue it made has drained
// After the link's rate falls, before it counts again: the fall can fill the whole queue before
// the first report comes back through it, and that drains at a fraction of the link's rate.
constexpr double kSettleS = 2;
constexpr double kSettlePerQueueS = 2;

Figures judge(const Link& link, const Recording& run, double max_bps) {
    auto settling = [&](double t_s) {
        for (std::size_t i = 1; i < link.rates.size(); ++i)
            if (link.rates[i].bps < link.rates[i - 1].bps && t_s >= link.rates[i].from_s &&
                t_s < link.rates[i].from_s + kSettleS + kSettlePerQueueS * link.queue_ms / 1000)
                return true;
        return false;
    };
    Figures f;
    double delivered = 0;
    double capacity = 0;
    for (std::size_t s = 0; s < run.sent_bytes.size(); ++s) {
        const double t = double(s);
        const double carries = std::min(rate_at(link, t), max_bps);
        const double delivered_bps = run.delivered_bytes[s] * 8;
        if (f.converged_s < 0 && delivered_bps >= kMost * carries)
            f.converged_s = t + 1;
        if (t < kFromS)
            continue;
        delivered += delivered_bps;
        capacity += carries;
        if (settling(t))
            continue;
        f.worst_second = std::max(f.worst_second, run.sent_bytes[s] * 8 / rate_at(link, t));
        if (t >= kConvergedS)
            f.max_wait_ms = std::max(f.max_wait_ms, run.max_wait_ms[s]);
    }
    f.used = delivered / capacity;
    f.loss = double(run.media_lost) / double(run.media_sent);
    const auto n = link.rates.size();
    if (n > 1 && link.rates[n - 1].bps > link.rates[n - 2].bps) {
        const RateStep& rise = link.rates.back();
        for (auto s = static_cast<std::size_t>(rise.from_s); s < run.sent_bytes.size(); ++s)
            if (run.delivered_bytes[s] * 8 >= kMost * std::min(rise.bps, max_bps)) {
                f.reopened_s = double(s + 1) - rise.from_s;
                break;
            }
    }
    return f;
}

// No second after the start sends more than the link carries (the probe that finds its rate
// may go a fraction over: a few ms of queue in that second), the queue stays short, little is
// lost, most of the link is used, and a link that opens up again is found again.
TEST(CongestionController, UsesMostOfASimulatedLinkWithoutFillingItsQueue) {
    struct Case {
        const char* name;
        Link link;
        double seconds;
    };
    const Case cases[] = {
        {"2 Mbit/s, 100 ms queue", {{{0, 2e6}}, 100}, 40},
        {"2 Mbit/s, 1 s queue", {{{0, 2e6}}, 1000}, 40},
        {"5 Mbit/s, 100 ms queue", {{{0, 5e6}}, 100}, 40},
        {"3 Mbit/s, a third, again", {{{0, 3e6}, {20, 1e6}, {40, 3e6}}, 100}, 60},
        {"3 Mbit/s, a third, again, 1 s queue", {{{0, 3e6}, {20, 1e6}, {40, 3e6}}, 1000}, 60},
        {"1 % random loss, no bottleneck", {{{0, 1e9}}, 100, 0.01}, 40},
        {"5 Mbit/s, 1 s queue, 10 ms jitter", {{{0, 5e6}}, 1000, 0, 10}, 40},
    };
    const CongestionController::Limits limits;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Recording run = simulate(c.link, c.seconds);
        const Figures f = judge(c.link, run, limits.max_bps);
        std::printf("%-40s used %.0f %%, worst second %.1f %% of the link, max queue %.0f ms, "
                    "lost %.2f %%, %.0f s to 70 %% of the link",
                    c.name, f.used * 100, f.worst_second * 100, f.max_wait_ms, f.loss * 100,
                    f.converged_s);
        if (f.reopened_s >= 0)
            std::printf(", %.0f s after it opened", f.reopened_s);
        std::printf("\n");
        EXPECT_LT(f.worst_second, 1.01);
        EXPECT_LT(f.max_wait_ms, 100);
        EXPECT_LE(f.loss, 0.02);
        EXPECT_GE(f.used, 0.6);
        EXPECT_GT(f.converged_s, 0);
        EXPECT_LE(f.converged_s, 10);
        if (c.link.rates.size() > 1) {
            EXPECT_GT(f.reopened_s, 0);
            EXPECT_LE(f.reopened_s, 10);
        }
        EXPECT_GE(run.lowest_target, limits.min_bps);
        EXPECT_LE(run.highest_target, limits.max_bps);
    }
}

// What little is sent proves nothing about the link beyond it: a sender far below the target (a
// still screen, a small change) leaves the target where it was, neither raised nor cut, and
// one just below raises it only to half as much again as it sends, however wide the link.
TEST(CongestionController, AppLimitedSenderNeitherRunsAwayNorIsCut) {
    const CongestionController::Limits limits;
    const Link wide{{{0, 50e6}}, 100};
    {
        SCOPED_TRACE("a packet a picture, 288 kbit/s");
        const Recording run = simulate(wide, 30, 1);
        EXPECT_EQ(run.lowest_target, limits.start_bps);
        EXPECT_EQ(run.highest_target, limits.start_bps);
    }
    {
        SCOPED_TRACE("three packets a picture, 864 kbit/s");
        const Recording run = simulate(wide, 30, 3);
        EXPECT_EQ(run.lowest_target, limits.start_bps);
        EXPECT_GT(run.last_target, limits.start_bps);
        // Half as much again, give or take a picture in the half second the rate is taken over.
        EXPECT_LE(run.highest_target, 1.5 * 864e3 * 1.1 + 100e3);
        EXPECT_EQ(run.media_lost, 0u);
    }
}

// A backlog on a wide link that has seen no congestion (a first picture and its sharpening, a
// page that changed) is what the link carries: the target doubles about every half second
// (1.5x a second, as for a sender with little to send, took it to 2.2 and 3.2 Mbit/s).
TEST(CongestionController, ABacklogOnAWideLinkFindsItsRateFast) {
    const Recording run = simulate({{{0, 1e9}}, 100}, 4);
    EXPECT_GE(run.targets[1], 3'000'000u);
    EXPECT_GE(run.targets[2], 12'000'000u);
    EXPECT_EQ(run.media_lost, 0u);
}

// A sender that is still most of the time but now and then has a picture that waits to leave
// (a changed region and its sharpening, 24 KB every 250 ms): each such backlog leaves at the
// target and arrives at it, which proves the target although the half second around it carried
// far less; the target grows until a picture no longer waits. Over the half second alone (0.8
// Mbit/s) it stayed at 1.4 Mbit/s.
TEST(CongestionController, ShortBacklogsThatArriveAtTheTargetRaiseIt) {
    CongestionController controller;
    std::int64_t now = 0;
    for (int picture = 0; picture < 40; ++picture) {
        const double spacing_us = kPacketSize * 8e6 / controller.target_bps();
        std::vector<PacketFeedback> feedback;
        for (int i = 0; i < 20; ++i) {
            const auto sent = now + static_cast<std::int64_t>(i * spacing_us);
            feedback.push_back({sent, sent + 20'000 + kReceiverClockUs, kPacketSize});
        }
        const std::int64_t done = feedback.back().sent_us;
        const bool waits = done - now > 20'000;
        controller.on_time(now + 1, true, waits);
        controller.on_feedback(feedback, done + 40'000);
        now += 250'000;
        controller.on_time(now - 1, false, false);
    }
    EXPECT_GE(controller.target_bps(), 3'000'000u);
    // 24 KB leaves within about 20 ms at the target it reached: it waits no more.
    EXPECT_LE(controller.target_bps(), 24'000 * 8 / 0.015);
}

// Feedback made by hand: every 50 ms a report of the packets sent in those 50 ms at the
// current target, on a path without a queue, with a given share of them lost.
struct HandFeedback {
    CongestionController controller;
    std::int64_t now_us = 0;
    std::uint64_t packets = 0;

    void report(double loss) {
        const double span_us = 50'000;
        const int count =
            std::max(1, int(controller.target_bps() * span_us / 1e6 / 8 / kPacketSize));
        std::vector<PacketFeedback> feedback;
        for (int i = 0; i < count; ++i) {
            const std::int64_t sent = now_us + static_cast<std::int64_t>(i * span_us / count);
            // Spread evenly: packet n is lost when the running count of losses steps.
            const bool lost =
                std::floor((packets + 1) * loss + 1e-9) > std::floor(packets * loss + 1e-9);
            ++packets;
            feedback.push_back({sent,
                                lost
                                    ? std::nullopt
                                    : std::optional<std::int64_t>(sent + 30'000 + kReceiverClockUs),
                                kPacketSize});
        }
        now_us += static_cast<std::int64_t>(span_us);
        controller.on_feedback(feedback, now_us + 30'000);
        controller.on_time(now_us + 30'000, true);
    }
};

// Little loss allows increases, some holds the rate, much cuts it, the more the deeper.
TEST(CongestionController, FollowsTheShareLost) {
    const CongestionController::Limits limits;
    auto after_3_s = [](double loss) {
        HandFeedback h;
        for (int i = 0; i < 60; ++i)
            h.report(loss);
        return h.controller.target_bps();
    };
    EXPECT_GT(after_3_s(0.01), limits.start_bps * 2);
    EXPECT_NEAR(after_3_s(0.05), limits.start_bps, limits.start_bps * 0.1); // before 20 packets
    const auto at_20 = after_3_s(0.20);
    EXPECT_LT(at_20, limits.start_bps * 0.8);
    EXPECT_LT(after_3_s(0.40), at_20 * 0.8);
}

// Reports that stay away while media goes out: the reverse path is congested, back off to the
// floor. Not while nothing is sent, nor just after sending resumes, nor from a receiver that
// never reported at all.
TEST(CongestionController, BacksOffWhileFeedbackStaysAwayAndMediaGoesOut) {
    struct Case {
        const char* name;
        int reports;       // 50 ms each, before the silence
        int idle_ticks;    // 25 ms each, nothing sent
        int sending_ticks; // 25 ms each, media sent
        bool backs_off;
    };
    const Case cases[] = {
        {"sending", 40, 0, 200, true},
        {"idle", 40, 200, 0, false},
        {"idle, then sending for 0.4 s", 40, 200, 16, false},
        {"idle, then sending for 5 s", 40, 200, 200, true},
        {"never a report", 0, 0, 200, false},
    };
    const CongestionController::Limits limits;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandFeedback h;
        for (int i = 0; i < c.reports; ++i)
            h.report(0);
        const std::uint32_t before = h.controller.target_bps();
        std::int64_t t = h.now_us + 30'000;
        for (int i = 0; i < c.idle_ticks; ++i)
            h.controller.on_time(t += kTickUs, false);
        for (int i = 0; i < c.sending_ticks; ++i)
            h.controller.on_time(t += kTickUs, true);
        if (c.backs_off) {
            EXPECT_EQ(h.controller.target_bps(), limits.min_bps);
            EXPECT_EQ(h.controller.figures().state, CongestionController::State::Decrease);
        } else {
            EXPECT_EQ(h.controller.target_bps(), before);
        }
    }
}

} // namespace
} // namespace tarno::transport
