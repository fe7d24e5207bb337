#include "transport/link_control.hpp"

#include <gst/gst.h>

#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "transport/peer_session.hpp"

namespace tarno::transport {

namespace {

// What a packet costs on the wire beyond its RTP bytes: IPv4, UDP, the SRTP tag.
constexpr std::uint32_t kPacketOverhead = 20 + 8 + 10;
// How often the controller hears that time passed (it backs off when feedback stays away).
constexpr std::int64_t kTickUs = 25'000;
constexpr std::int64_t kLogPeriodUs = 1'000'000;
// A queue that needs longer than this to leave at the estimate is a backlog: what leaves now
// leaves at the estimate, not as the sender happened to make it.
constexpr std::uint64_t kBacklogUs = 20'000;
// The probe's packets are retransmissions of recent media packets, about this size; this much
// of the probe's rate is asked for ahead, so that the queue never runs dry between asks.
constexpr std::uint32_t kProbePacketBytes = 1200 + kPacketOverhead;
constexpr std::int64_t kProbeAheadUs = 20'000;
constexpr std::uint32_t kMaxProbeAsk = 256;

} // namespace

std::int64_t LinkControl::now_us() {
    // rtpsession stamps the packets it reports on with this clock.
    static GstClock* clock = gst_system_clock_obtain();
    return static_cast<std::int64_t>(gst_clock_get_time(clock) / 1000);
}

LinkControl::LinkControl(CongestionController::Limits limits)
    : controller_(limits), pacer_(controller_.target_bps()),
      probe_pacer_(controller_.target_bps()) {}

void LinkControl::on_feedback(std::span<const PacketFeedback> packets, std::int64_t now) {
    {
        std::lock_guard lock(m_);
        controller_.on_feedback(packets, now);
        set_rates(now);
        ++reports_;
    }
    wake_.notify_all();
}

void LinkControl::queued(std::uint32_t size, PacketKind kind) {
    std::lock_guard lock(m_);
    if (kind != PacketKind::Probe) {
        queued_bytes_ += size + kPacketOverhead;
        return;
    }
    queued_probe_bytes_ += size + kPacketOverhead;
    probe_asked_ -= std::min<std::uint32_t>(probe_asked_, 1);
}

void LinkControl::set_rates(std::int64_t now) {
    pacer_.set_rate(controller_.target_bps());
    probe_pacer_.set_rate(std::max(controller_.probe_bps(now), controller_.target_bps()));
}

std::optional<std::uint32_t> LinkControl::probe_packets_wanted() {
    std::lock_guard lock(m_);
    const auto bps = controller_.probe_bps(now_us());
    if (bps == 0) {
        probe_asked_ = 0; // asks the sender never answered
        return std::nullopt;
    }
    // Probe packets queued behind media would wait for it, at the estimate: the probe fills
    // the gaps the media leaves, and a sender that has its own backlog (a scroll behind a slow
    // link) sends none, since what it sends already tests the estimate.
    if (queued_bytes_ > 0)
        return 0;
    const auto ahead = static_cast<std::uint64_t>(bps / 8.0 * kProbeAheadUs / 1e6);
    const std::uint64_t have =
        std::uint64_t{probe_asked_} * kProbePacketBytes + queued_probe_bytes_;
    if (have >= ahead)
        return 0;
    const auto n = static_cast<std::uint32_t>(
        std::min<std::uint64_t>((ahead - have) / kProbePacketBytes + 1, kMaxProbeAsk));
    probe_asked_ += n;
    return n;
}

void LinkControl::tick(std::int64_t now) {
    if (now - last_tick_us_ < kTickUs)
        return;
    // Ticks come with packets only. After a quiet spell (a still screen) the controller hears
    // first that nothing went out, so that it awaits feedback from now on and does not take the
    // spell for feedback that stayed away.
    if (now - last_sent_us_ >= kTickUs)
        sending_ = false;
    controller_.on_time(now, sending_, queued_us() > kBacklogUs);
    set_rates(now);
    sending_ = false;
    last_tick_us_ = now;
}

bool LinkControl::wait_turn(std::uint32_t size, PacketKind kind) {
    const std::uint32_t wire = size + kPacketOverhead;
    const bool probe = kind == PacketKind::Probe;
    std::unique_lock lock(m_);
    for (;;) {
        if (stopped_)
            return true;
        const auto now = now_us();
        tick(now);
        if (probe && controller_.probe_bps(now) == 0) {
            queued_probe_bytes_ -= std::min<std::uint64_t>(queued_probe_bytes_, wire);
            return false;
        }
        // The media leaves at the estimate whatever the probe adds.
        const auto at = (probe ? probe_pacer_ : pacer_).release_at_us(now);
        if (at <= now)
            break;
        // A new estimate may move the turn; never sleep long on an old one.
        wake_.wait_for(lock, std::chrono::microseconds(std::min<std::int64_t>(at - now, kTickUs)));
    }
    const auto now = now_us();
    if (!probe)
        pacer_.sent(wire, now);
    probe_pacer_.sent(wire, now);
    last_sent_us_ = now;
    auto& queued = probe ? queued_probe_bytes_ : queued_bytes_;
    queued -= std::min<std::uint64_t>(queued, wire);
    sent_bytes_ += wire;
    second_sent_ += wire;
    if (kind == PacketKind::Retransmission) {
        rtx_bytes_ += wire;
        second_rtx_ += wire;
    } else if (probe) {
        probe_bytes_ += wire;
        second_probe_ += wire;
    }
    sending_ = true;
    if (now - second_start_us_ >= kLogPeriodUs)
        log_second(now);
    return true;
}

void LinkControl::log_second(std::int64_t now) {
    const double seconds = static_cast<double>(now - second_start_us_) / 1e6;
    const auto f = controller_.figures();
    if (second_start_us_ != 0 && seconds > 0)
        log::debug(kPeerTarget, "link estimate",
                   {log::field("estimate_bps", f.target_bps), log::field("acked_bps", f.acked_bps),
                    log::field("queue_delay_ms", static_cast<int>(f.queue_delay_ms)),
                    log::field("loss", f.loss),
                    log::field("sent_bps", static_cast<std::uint64_t>(
                                               static_cast<double>(second_sent_) * 8 / seconds)),
                    log::field("rtx_bps", static_cast<std::uint64_t>(
                                              static_cast<double>(second_rtx_) * 8 / seconds)),
                    log::field("probe_bps", static_cast<std::uint64_t>(
                                                static_cast<double>(second_probe_) * 8 / seconds)),
                    log::field("send_queue_bytes", queued_bytes_),
                    log::field("encoder_target_bps", encoder_target_bps_),
                    log::field("state", state_name(f.state))});
    second_start_us_ = now;
    second_sent_ = second_rtx_ = second_probe_ = 0;
}

void LinkControl::stop() {
    {
        std::lock_guard lock(m_);
        stopped_ = true;
    }
    wake_.notify_all();
}

void LinkControl::encoder_target_changed(std::uint32_t bps) {
    std::lock_guard lock(m_);
    encoder_target_bps_ = bps;
}

std::uint64_t LinkControl::queued_us() const {
    const auto rate = std::max<std::uint32_t>(controller_.target_bps(), 1);
    return queued_bytes_ * 8 * 1'000'000 / rate;
}

media::LinkBudget LinkControl::budget() const {
    std::lock_guard lock(m_);
    return {controller_.target_bps(), std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::microseconds(queued_us()))};
}

LinkControl::Figures LinkControl::figures() const {
    std::lock_guard lock(m_);
    const auto f = controller_.figures();
    Figures out;
    out.estimate_bps = f.target_bps;
    out.acked_bps = f.acked_bps;
    out.queue_delay_ms = f.queue_delay_ms;
    out.loss = f.loss;
    out.sent_bytes = sent_bytes_;
    out.rtx_bytes = rtx_bytes_;
    out.probe_bytes = probe_bytes_;
    out.feedback_reports = reports_;
    out.send_queue_bytes = static_cast<std::uint32_t>(queued_bytes_);
    out.encoder_target_bps = encoder_target_bps_;
    return out;
}

} // namespace tarno::transport
