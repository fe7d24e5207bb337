#include "transport/congestion_controller.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarno::transport {

namespace {

constexpr double kMicrosPerSecond = 1e6;

// Packets sent within this span form one group; a picture's packets leave the pacer in small
// bursts, and the delay of a group's last packet is less noisy than that of each packet.
constexpr std::int64_t kGroupSpanUs = 5'000;
// The trend is the least-squares slope of the groups' one-way delay over their arrival, over
// the groups of the last kTrendWindowUs (at least kMinTrendGroups, which a slow stream takes
// longer to fill), and says nothing before kMinTrendGroups.
constexpr std::int64_t kTrendWindowUs = 500'000;
constexpr std::size_t kMinTrendGroups = 6;
// A delay that grew by this much over the trend's groups, in this many groups in a row, is a
// queue filling (3 ms in half a second: 0.6 % over the link's rate). On a jittery path the
// rise must also stand kRiseSignificance standard errors clear of zero.
constexpr double kRiseOveruseMs = 3.0;
constexpr double kRiseSignificance = 4.0;
constexpr int kRisingGroups = 3;
// Above the lowest one-way delay seen: this much is a standing queue (a few frames' worth),
// unless its trend drains it within kDrainWithinMs; below kDrainedMs it has drained. The floor is
// the lowest over kFloorWindowUs, kept as one minimum per kFloorBucketUs, so that a path that got
// longer is learnt within that window.
constexpr double kStandingOveruseMs = 40.0;
constexpr double kDrainedMs = 10.0;
constexpr double kDrainWithinMs = 1000.0;
constexpr std::int64_t kFloorWindowUs = 10'000'000;
constexpr std::int64_t kFloorBucketUs = 1'000'000;

// The receiver's rate is what it got over this much of its time; less history than
// kMinAckedSpanUs is counted as that much, so that the first packets do not read as a burst.
constexpr std::int64_t kAckedWindowUs = 500'000;
constexpr std::int64_t kMinAckedSpanUs = 100'000;
// While a queue fills, its packets reach the receiver at the link's rate, and a burst that
// found no queue arrives at the pacer's: a cut takes the rate within the newest reports (of
// kMinRecentIntervals packet spacings, over at most the window's arrivals) rather than over
// the window, so that a link that just fell to a third is not cut to 85 % of what it carried
// before. Each report counts only the span between its own first and last arrival, so
// reports lost in a full queue leave no gap that reads as a slow link.
constexpr std::uint32_t kMinRecentIntervals = 2;

// Loss over the reports of the last second, and of at least kMinLossPackets packets: a single
// lost packet of a slow stream is no reason to cut.
constexpr std::int64_t kLossWindowUs = 1'000'000;
constexpr std::uint32_t kMinLossPackets = 20;
constexpr double kLossCut = 0.10;
constexpr double kLossHold = 0.02;

// Below what the receiver got while the queue filled, so that the queue drains (at 15 % of
// the link's rate: a 100 ms queue in under a second), and lower by kDrainPerQueueMs for a
// deep standing queue, down to kDeepestBackoff, so that a full second of queue is not left to
// drain for seven. Without a recent rate only the window's is known, which reports lost in a
// full queue make read low: then one cut at most halves the target, and a next one follows if
// the queue still fills.
constexpr double kBackoff = 0.85;
constexpr double kDrainPerQueueMs = 1.0 / 2000;
constexpr double kDeepestBackoff = 0.5;
constexpr double kDeepestBlindCut = 0.5;
// Growth per second: fast until the first congestion (from 1 to 30 Mbit/s in about 8 s),
// then slow; within kNearCongestion of the rate where congestion was last seen, one
// packet per response time, since the link most likely still ends there.
constexpr double kStartGrowth = 1.5;
// While a backlog waits before the first congestion: a screen's first picture and its sharpening
// (0.4-1.5 MB), or a page that changed, on a wide link that carried little so far. At 1.5x a
// second a 1080p page took 4 s to sharpen from a 1 Mbit/s start; at 4x a second the rate
// doubles every half second, and a 2 Mbit/s link's 100 ms queue is still far from full when the
// rising delay is seen.
constexpr double kBacklogStartGrowth = 4.0;
constexpr double kBacklogAcked = 0.8;
constexpr double kGrowth = 1.08;
constexpr double kNearCongestion = 0.10;
// Above that rate for this long without congestion, the link has grown: increase fast again.
constexpr std::int64_t kGrownAfterUs = 2'000'000;
constexpr double kPacketBits = 1200 * 8;
constexpr double kResponseExtraMs = 100.0;
// A gap between reports longer than this earns no more growth than this.
constexpr std::int64_t kMaxGrowthStepUs = 300'000;
// An app-limited sender proves the link only up to what was acked: increases stop here.
constexpr double kAckedHeadroom = 1.5;
constexpr double kAckedMarginBps = 100'000;

// Reports come every 50-250 ms; none for this long after the round trip, while media goes
// out, is a congested reverse path: cut by kTimeoutBackoff every kTimeoutCutIntervalUs.
constexpr std::int64_t kFeedbackTimeoutUs = 500'000;
constexpr double kTimeoutBackoff = 0.5;
constexpr std::int64_t kTimeoutCutIntervalUs = 500'000;

constexpr double kRttSmoothing = 0.1;

// Of a probe's rate: room for retransmissions and the receiver's own spread.
constexpr double kProbeShare = 0.85;
// A probe tells a fast link only: one train's reading is off by up to 3x either way when the
// receiver is busy (loopback read 2.2 and 7.1 Mbit/s, a 5 Mbit/s link 5.5-14.6), which for a
// slow link is worse than the start's own growth, and a link read as slow may be fast.
constexpr double kFastProbeBps = 20e6;

CongestionController::Limits ordered(CongestionController::Limits l) {
    l.max_bps = std::max(l.max_bps, l.min_bps);
    l.start_bps = std::clamp(l.start_bps, l.min_bps, l.max_bps);
    return l;
}

} // namespace

CongestionController::CongestionController() : CongestionController(Limits{}) {}

CongestionController::CongestionController(Limits limits)
    : limits_(ordered(limits)), target_bps_(limits_.start_bps) {}

void CongestionController::on_feedback(std::span<const PacketFeedback> packets,
                                       std::int64_t now_us) {
    last_feedback_us_ = now_us;
    if (packets.empty())
        return;

    std::int64_t newest_sent_us = std::numeric_limits<std::int64_t>::min();
    std::uint32_t lost = 0;
    std::uint32_t counted = 0;
    for (const auto& p : packets) {
        newest_sent_us = std::max(newest_sent_us, p.sent_us);
        take_packet(p);
        // Only packets sent after the last cut count against the new rate.
        if (p.sent_us > evidence_after_us_) {
            ++counted;
            lost += p.received_us ? 0 : 1;
        }
    }
    take_span(packets);
    const double rtt_sample_ms = (now_us - newest_sent_us) / 1000.0;
    rtt_ms_ = rtt_ms_ == 0 ? rtt_sample_ms : rtt_ms_ + kRttSmoothing * (rtt_sample_ms - rtt_ms_);

    // A standing queue delays even the report's least delayed packet.
    std::int64_t floor_us = std::numeric_limits<std::int64_t>::max();
    for (const auto& b : floor_)
        floor_us = std::min(floor_us, b.min_delay_us);
    std::optional<std::int64_t> lowest_us;
    for (const auto& p : packets)
        if (p.received_us)
            lowest_us = std::min(lowest_us.value_or(std::numeric_limits<std::int64_t>::max()),
                                 *p.received_us - p.sent_us);
    if (lowest_us) {
        previous_queue_delay_ms_ = queue_delay_ms_;
        queue_delay_ms_ = (*lowest_us - floor_us) / 1000.0;
    }

    if (counted > 0)
        losses_.push_back({now_us, lost, counted});
    std::uint32_t total = 0;
    for (const auto& r : losses_)
        total += r.total;
    while (!losses_.empty() && losses_.front().at_us < now_us - kLossWindowUs &&
           total - losses_.front().total >= kMinLossPackets) {
        total -= losses_.front().total;
        losses_.pop_front();
    }

    const bool fresh = newest_sent_us > evidence_after_us_;
    const Signal signal = delay_signal();
    if (signal == Signal::Overuse && fresh) {
        const std::optional<double> recent = recent_bps();
        const double got = recent.value_or(acked_bps());
        const double backoff =
            std::max(kDeepestBackoff, kBackoff - std::max(0.0, queue_delay_ms_) * kDrainPerQueueMs);
        congested_at_bps_ = got;
        decrease_to(recent ? backoff * got
                           : std::max(backoff * got, kDeepestBlindCut * target_bps_),
                    now_us);
    } else if (const double lost_now = loss(); fresh && lost_now > kLossCut) {
        congested_at_bps_ = acked_bps();
        decrease_to(target_bps_ * (1.0 - 0.5 * lost_now), now_us);
    } else if (signal != Signal::Normal || lost_now > kLossHold) {
        state_ = State::Hold;
    } else {
        increase(now_us);
    }
    last_increase_us_ = now_us;
    clamp();
}

void CongestionController::on_time(std::int64_t now_us, bool sending, bool backlogged) {
    backlogged_ = backlogged;
    // Nothing sent, nothing to report: the silence counts from when media went out again.
    if (!sending) {
        awaited_from_us_ = now_us;
        return;
    }
    // A receiver that never sent a report does not report at all: no reason to back off.
    if (!last_feedback_us_)
        return;
    const std::int64_t silent_us = now_us - std::max(*last_feedback_us_, awaited_from_us_);
    const auto timeout_us = kFeedbackTimeoutUs + static_cast<std::int64_t>(rtt_ms_ * 1000);
    if (silent_us <= timeout_us)
        return;
    if (last_timeout_cut_us_ && now_us - *last_timeout_cut_us_ < kTimeoutCutIntervalUs)
        return;
    last_timeout_cut_us_ = now_us;
    target_bps_ *= kTimeoutBackoff;
    state_ = State::Decrease;
    starting_ = false;
    clamp();
}

void CongestionController::on_probe(double link_bps) {
    if (!starting_ || congested_at_bps_ || link_bps < kFastProbeBps)
        return;
    // The link most likely ends where the probe found it (or beyond the ceiling): from here the
    // increase is the slow one near that rate.
    const double link = std::min(link_bps, double(limits_.max_bps));
    target_bps_ = std::max(target_bps_, kProbeShare * link);
    congested_at_bps_ = link;
    starting_ = false;
    clamp();
}

std::uint32_t CongestionController::target_bps() const {
    return static_cast<std::uint32_t>(target_bps_);
}

CongestionController::Figures CongestionController::figures() const {
    return Figures{.target_bps = target_bps(),
                   .acked_bps = static_cast<std::uint32_t>(acked_bps()),
                   .queue_delay_ms = queue_delay_ms_,
                   .delay_rise_ms = rise_ms_,
                   .loss = loss(),
                   .rtt_ms = rtt_ms_,
                   .state = state_,
                   .starting = starting_};
}

void CongestionController::take_packet(const PacketFeedback& p) {
    if (!p.received_us)
        return;
    const std::int64_t received_us = *p.received_us;

    arrivals_.push_back({received_us, p.size});
    arrival_bytes_ += p.size;
    if (!first_arrival_us_)
        first_arrival_us_ = received_us;
    last_arrival_us_ = std::max(last_arrival_us_, received_us);
    while (!arrivals_.empty() &&
           arrivals_.front().received_us <= last_arrival_us_ - kAckedWindowUs) {
        arrival_bytes_ -= arrivals_.front().size;
        arrivals_.pop_front();
    }

    const std::int64_t delay_us = received_us - p.sent_us;
    if (floor_.empty() || p.sent_us >= floor_.back().start_us + kFloorBucketUs)
        floor_.push_back({p.sent_us, delay_us});
    else
        floor_.back().min_delay_us = std::min(floor_.back().min_delay_us, delay_us);
    while (floor_.front().start_us < p.sent_us - kFloorWindowUs)
        floor_.pop_front();

    if (group_ && p.sent_us - group_->first_sent_us > kGroupSpanUs) {
        close_group();
        group_.reset();
    }
    if (!group_)
        group_ = Group{p.sent_us, p.sent_us, received_us};
    group_->last_sent_us = std::max(group_->last_sent_us, p.sent_us);
    group_->last_received_us = std::max(group_->last_received_us, received_us);
}

void CongestionController::take_span(std::span<const PacketFeedback> packets) {
    ReportSpan r{};
    std::optional<std::int64_t> first_us;
    std::uint32_t first_size = 0;
    std::int64_t last_us = 0;
    std::uint32_t received = 0;
    for (const auto& p : packets) {
        if (!p.received_us)
            continue;
        ++received;
        r.bytes += p.size;
        if (!first_us || *p.received_us < *first_us) {
            first_us = *p.received_us;
            first_size = p.size;
        }
        last_us = std::max(last_us, *p.received_us);
    }
    if (received < 2)
        return;
    // The first arrival opens the span: its bytes came before it.
    r.bytes -= first_size;
    r.span_us = last_us - *first_us;
    r.intervals = received - 1;
    r.last_received_us = last_us;
    spans_.push_back(r);
    while (!spans_.empty() && spans_.front().last_received_us <= last_arrival_us_ - kAckedWindowUs)
        spans_.pop_front();
}

void CongestionController::close_group() {
    // Groups sent before the last cut describe the old rate.
    if (group_->last_sent_us <= evidence_after_us_)
        return;
    const std::int64_t base_us = *first_arrival_us_;
    trend_.push_back({(group_->last_received_us - base_us) / 1000.0,
                      (group_->last_received_us - group_->last_sent_us - base_us) / 1000.0});
    while (trend_.size() > kMinTrendGroups &&
           trend_.front().arrival_ms < trend_.back().arrival_ms - kTrendWindowUs / 1000.0)
        trend_.pop_front();
    update_rise();
}

void CongestionController::update_rise() {
    if (trend_.size() < kMinTrendGroups) {
        rise_ms_ = 0;
        rising_groups_ = 0;
        return;
    }
    double mean_t = 0;
    double mean_d = 0;
    for (const auto& p : trend_) {
        mean_t += p.arrival_ms;
        mean_d += p.delay_ms;
    }
    mean_t /= trend_.size();
    mean_d /= trend_.size();
    double cov = 0;
    double var = 0;
    for (const auto& p : trend_) {
        cov += (p.arrival_ms - mean_t) * (p.delay_ms - mean_d);
        var += (p.arrival_ms - mean_t) * (p.arrival_ms - mean_t);
    }
    if (var <= 0) {
        rise_ms_ = 0;
        rising_groups_ = 0;
        return;
    }
    const double slope = cov / var;
    double residuals = 0;
    for (const auto& p : trend_) {
        const double r = p.delay_ms - mean_d - slope * (p.arrival_ms - mean_t);
        residuals += r * r;
    }
    const double span_ms = trend_.back().arrival_ms - trend_.front().arrival_ms;
    const double slope_error = std::sqrt(residuals / double(trend_.size() - 2) / var);
    rise_ms_ = slope * span_ms;
    const double threshold_ms = std::max(kRiseOveruseMs, kRiseSignificance * slope_error * span_ms);
    rising_groups_ = rise_ms_ > threshold_ms ? rising_groups_ + 1 : 0;
}

double CongestionController::acked_bps() const {
    if (!first_arrival_us_)
        return 0;
    const std::int64_t span_us =
        std::clamp(last_arrival_us_ - *first_arrival_us_, kMinAckedSpanUs, kAckedWindowUs);
    return arrival_bytes_ * 8.0 * kMicrosPerSecond / span_us;
}

std::optional<double> CongestionController::recent_bps() const {
    std::uint64_t bytes = 0;
    std::int64_t span_us = 0;
    std::uint32_t intervals = 0;
    for (auto it = spans_.rbegin(); it != spans_.rend() && intervals < kMinRecentIntervals; ++it) {
        bytes += it->bytes;
        span_us += it->span_us;
        intervals += it->intervals;
    }
    if (intervals < kMinRecentIntervals || span_us <= 0)
        return std::nullopt;
    return bytes * 8.0 * kMicrosPerSecond / span_us;
}

double CongestionController::loss() const {
    std::uint32_t lost = 0;
    std::uint32_t total = 0;
    for (const auto& r : losses_) {
        lost += r.lost;
        total += r.total;
    }
    return total >= kMinLossPackets ? double(lost) / total : 0.0;
}

CongestionController::Signal CongestionController::delay_signal() const {
    if (rising_groups_ >= kRisingGroups)
        return Signal::Overuse;
    // A standing queue that does not drain soon: a full drop-tail queue stands still, its
    // delay wobbling by a millisecond either way. With too few groups for a trend, a queue
    // that did not fall since the last report does not drain.
    if (queue_delay_ms_ > kStandingOveruseMs) {
        if (trend_.size() < kMinTrendGroups)
            return queue_delay_ms_ >= previous_queue_delay_ms_ ? Signal::Overuse : Signal::Draining;
        const double span_ms = trend_.back().arrival_ms - trend_.front().arrival_ms;
        const double fall_per_ms = span_ms > 0 ? -rise_ms_ / span_ms : 0;
        if (fall_per_ms <= 0 || queue_delay_ms_ / fall_per_ms > kDrainWithinMs)
            return Signal::Overuse;
    }
    if (queue_delay_ms_ > kDrainedMs)
        return Signal::Draining;
    return Signal::Normal;
}

void CongestionController::decrease_to(double bps, std::int64_t now_us) {
    target_bps_ = std::min(target_bps_, bps);
    state_ = State::Decrease;
    starting_ = false;
    above_since_us_.reset();
    evidence_after_us_ = now_us;
    trend_.clear();
    rise_ms_ = 0;
    rising_groups_ = 0;
    losses_.clear();
}

void CongestionController::increase(std::int64_t now_us) {
    state_ = State::Increase;
    if (!last_increase_us_)
        return;
    const double dt_s = std::min(now_us - *last_increase_us_, kMaxGrowthStepUs) / kMicrosPerSecond;
    double next = 0;
    const bool near = congested_at_bps_ && std::abs(target_bps_ - *congested_at_bps_) <
                                               kNearCongestion * *congested_at_bps_;
    const bool above =
        congested_at_bps_ && target_bps_ >= (1.0 + kNearCongestion) * *congested_at_bps_;
    if (!above)
        above_since_us_.reset();
    else if (!above_since_us_)
        above_since_us_ = now_us;
    else if (now_us - *above_since_us_ >= kGrownAfterUs)
        starting_ = true;
    // What the receiver got: over the window, or while a backlog waits, at the rate of the
    // newest reports, since a backlog shorter than the window (a sharpening picture, a changed
    // region) leaves at the target while the rest of the window carried little. A backlog
    // proves the link only where the receiver got about what the target let out.
    const double got = backlogged_ ? std::max(acked_bps(), recent_bps().value_or(0)) : acked_bps();
    const bool proven = backlogged_ && got >= kBacklogAcked * target_bps_;
    if (starting_) {
        next = target_bps_ * std::pow(proven ? kBacklogStartGrowth : kStartGrowth, dt_s);
    } else if (near) {
        const double response_s = (rtt_ms_ + kResponseExtraMs) / 1000.0;
        next = target_bps_ + kPacketBits / response_s * dt_s;
    } else {
        next = target_bps_ * std::pow(kGrowth, dt_s);
    }
    const double cap = std::max(target_bps_, kAckedHeadroom * got + kAckedMarginBps);
    target_bps_ = std::min(next, cap);
}

void CongestionController::clamp() {
    target_bps_ = std::clamp(target_bps_, double(limits_.min_bps), double(limits_.max_bps));
}

std::string_view state_name(CongestionController::State state) {
    switch (state) {
    case CongestionController::State::Increase:
        return "increase";
    case CongestionController::State::Hold:
        return "hold";
    case CongestionController::State::Decrease:
        return "decrease";
    }
    return "unknown";
}

} // namespace tarno::transport
