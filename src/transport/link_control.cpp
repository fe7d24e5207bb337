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

} // namespace

std::int64_t LinkControl::now_us() {
    // rtpsession stamps the packets it reports on with this clock.
    static GstClock* clock = gst_system_clock_obtain();
    return static_cast<std::int64_t>(gst_clock_get_time(clock) / 1000);
}

LinkControl::LinkControl(CongestionController::Limits limits)
    : controller_(limits), pacer_(controller_.target_bps()) {}

void LinkControl::on_feedback(std::span<const PacketFeedback> packets, std::int64_t now) {
    {
        std::lock_guard lock(m_);
        if (const auto link_bps = probe_.on_feedback(packets)) {
            controller_.on_probe(*link_bps);
            log::debug(kPeerTarget, "link probed",
                       {log::field("link_bps", static_cast<std::uint64_t>(*link_bps)),
                        log::field("estimate_bps", controller_.target_bps())});
        }
        controller_.on_feedback(packets, now);
        pacer_.set_rate(controller_.target_bps());
        ++reports_;
    }
    wake_.notify_all();
}

void LinkControl::queued(std::uint32_t size) {
    std::lock_guard lock(m_);
    queued_bytes_ += size + kPacketOverhead;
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
    pacer_.set_rate(controller_.target_bps());
    sending_ = false;
    last_tick_us_ = now;
}

void LinkControl::wait_turn(std::uint32_t size, bool retransmission) {
    const std::uint32_t wire = size + kPacketOverhead;
    std::unique_lock lock(m_);
    // The session's first picture starts with a train that leaves at once, to learn the link.
    const auto asked_us = now_us();
    const auto turn = retransmission ? StartProbe::Turn{} : probe_.take(wire, asked_us);
    if (turn.train_ended)
        pacer_.burst_spent(asked_us);
    for (;;) {
        if (stopped_ || turn.at_once)
            break;
        const auto now = now_us();
        tick(now);
        const auto at = pacer_.release_at_us(now);
        if (at <= now)
            break;
        // A new estimate may move the turn; never sleep long on an old one.
        wake_.wait_for(lock, std::chrono::microseconds(std::min<std::int64_t>(at - now, kTickUs)));
    }
    if (stopped_)
        return;
    const auto now = now_us();
    if (!turn.at_once)
        pacer_.sent(wire, now);
    last_sent_us_ = now;
    queued_bytes_ -= std::min<std::uint64_t>(queued_bytes_, wire);
    sent_bytes_ += wire;
    second_sent_ += wire;
    if (retransmission) {
        rtx_bytes_ += wire;
        second_rtx_ += wire;
    }
    sending_ = true;
    if (now - second_start_us_ >= kLogPeriodUs)
        log_second(now);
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
                    log::field("send_queue_bytes", queued_bytes_),
                    log::field("encoder_target_bps", encoder_target_bps_),
                    log::field("state", state_name(f.state))});
    second_start_us_ = now;
    second_sent_ = second_rtx_ = 0;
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
    out.feedback_reports = reports_;
    out.send_queue_bytes = static_cast<std::uint32_t>(queued_bytes_);
    out.encoder_target_bps = encoder_target_bps_;
    return out;
}

} // namespace tarno::transport
