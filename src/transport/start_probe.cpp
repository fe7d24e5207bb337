#include "transport/start_probe.hpp"

#include <algorithm>

#include "transport/pacer.hpp"

namespace tarno::transport {

namespace {

// The receiver's times come in steps of 250 us: a shorter span reads as that.
constexpr std::int64_t kArrivalResolutionUs = 250;
constexpr std::uint32_t kTailShare = 8; // of the train's bytes in each segment measured
constexpr int kTailSegments = 2;

} // namespace

StartProbe::Turn StartProbe::take(std::uint32_t size, std::int64_t now_us) {
    Turn turn;
    if (stage_ == Stage::Waiting) {
        stage_ = Stage::Sending;
        first_us_ = now_us;
    } else if (stage_ == Stage::Sending && sent_bytes_ < kPacerBurstBytes &&
               now_us - last_us_ > kProbeGapUs) {
        // As little as the pacer lets out at once anyway (a parameter set, a first packet
        // alone): the train starts again with the next picture.
        first_us_ = now_us;
        sent_bytes_ = sent_packets_ = 0;
    } else if (stage_ == Stage::Sending &&
               (sent_bytes_ >= kProbeBytes || now_us - last_us_ > kProbeGapUs)) {
        stage_ = Stage::Measuring;
        end_us_ = now_us;
        turn.train_ended = true;
        return turn;
    }
    if (stage_ != Stage::Sending)
        return turn;
    sent_bytes_ += size;
    ++sent_packets_;
    last_us_ = now_us;
    turn.at_once = true;
    return turn;
}

std::optional<double> StartProbe::on_feedback(std::span<const PacketFeedback> packets) {
    if (stage_ != Stage::Sending && stage_ != Stage::Measuring)
        return std::nullopt;
    // rtpsession stamps a packet just after its turn, before the next packet's turn comes.
    const std::int64_t end_us = end_us_.value_or(last_us_ + kProbeGapUs);
    bool later = false;
    for (const auto& p : packets) {
        if (p.sent_us >= end_us) {
            later = true;
        } else if (p.sent_us >= first_us_) {
            reported_.push_back(p);
        }
    }
    // Reports come in sending order: a later packet means the train is all reported.
    if (reported_.size() < sent_packets_ && !(later && end_us_))
        return std::nullopt;
    stage_ = Stage::Done;
    return measure();
}

std::optional<double> StartProbe::measure() {
    const bool lost = std::any_of(reported_.begin(), reported_.end(),
                                  [](const auto& p) { return !p.received_us; });
    if (lost || reported_.size() < sent_packets_ || sent_bytes_ < kMinProbeBytes ||
        reported_.size() < 2)
        return std::nullopt;
    std::sort(reported_.begin(), reported_.end(),
              [](const auto& a, const auto& b) { return *a.received_us < *b.received_us; });
    std::uint64_t total = 0;
    for (const auto& p : reported_)
        total += p.size;
    // The rate of each of the last two eighths of the bytes, from the end back; a segment's
    // opening arrival (the one before it) starts its span. The lower one counts: a segment that
    // still holds the end of a bucket's burst, or arrivals the receiver stamped in a batch,
    // reads fast (under load a 5 Mbit/s link read 5.5-8.3 Mbit/s over the last quarter).
    std::optional<double> lowest;
    std::size_t end = reported_.size() - 1;
    for (int segment = 0; segment < kTailSegments && end > 0; ++segment) {
        std::uint64_t bytes = 0;
        std::size_t open = end;
        while (open > 0 && bytes < total / kTailShare) // the share of each segment
            bytes += reported_[open--].size;
        const std::int64_t span_us = std::max(
            *reported_[end].received_us - *reported_[open].received_us, kArrivalResolutionUs);
        const double bps = double(bytes) * 8 * 1e6 / double(span_us);
        lowest = std::min(lowest.value_or(bps), bps);
        end = open;
    }
    return lowest;
}

} // namespace tarno::transport
