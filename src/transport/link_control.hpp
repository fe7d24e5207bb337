#pragma once
// The send side's view of the link to one client: the congestion controller fed by the
// receiver's transport-wide feedback, the pacer that lets packets leave no faster than its
// estimate (retransmissions included), what waits in the send queue, and what was sent. The
// send queue's thread waits here for each packet's turn; the video pipeline reads the budget.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>

#include "media/video_track.hpp"
#include "transport/congestion_controller.hpp"
#include "transport/pacer.hpp"
#include "transport/start_probe.hpp"

namespace tarno::transport {

class LinkControl {
public:
    explicit LinkControl(CongestionController::Limits limits = {});

    // One feedback report; `now_us` on the same clock as the send times.
    void on_feedback(std::span<const PacketFeedback> packets, std::int64_t now_us);

    // A packet of `size` bytes entered the send queue.
    void queued(std::uint32_t size);
    // Waits until the queue's head packet of `size` bytes may leave at the estimate, then
    // counts it as sent. Returns at once after stop().
    void wait_turn(std::uint32_t size, bool retransmission);
    // Ends every wait, now and later: the session is stopping.
    void stop();

    media::LinkBudget budget() const;
    // What the encoder aims at, for the figures.
    void encoder_target_changed(std::uint32_t bps);

    struct Figures {
        std::uint32_t estimate_bps = 0;
        std::uint32_t acked_bps = 0;  // what the receiver reported receiving
        double queue_delay_ms = 0;    // one-way delay above the lowest seen
        double loss = 0;              // fraction lost in the receiver's recent reports
        std::uint64_t sent_bytes = 0; // everything that left the send queue
        std::uint64_t rtx_bytes = 0;  // of it, retransmissions
        std::uint64_t feedback_reports = 0;
        std::uint32_t send_queue_bytes = 0;
        std::uint32_t encoder_target_bps = 0; // 0: not told
    };
    Figures figures() const;

    // The clock of every time here (the pipeline's system clock), in microseconds.
    static std::int64_t now_us();

private:
    void tick(std::int64_t now_us); // with m_ held
    // How long the send queue needs to leave at the estimate; with m_ held.
    std::uint64_t queued_us() const;
    void log_second(std::int64_t now_us);

    mutable std::mutex m_;
    std::condition_variable wake_;
    CongestionController controller_;
    Pacer pacer_;
    StartProbe probe_;
    std::uint64_t queued_bytes_ = 0; // in the send queue now
    std::uint64_t sent_bytes_ = 0;
    std::uint64_t rtx_bytes_ = 0;
    std::uint64_t reports_ = 0;
    bool sending_ = false; // media left since the last tick
    std::int64_t last_tick_us_ = 0;
    std::int64_t last_sent_us_ = 0;
    std::int64_t second_start_us_ = 0;
    std::uint64_t second_sent_ = 0;
    std::uint64_t second_rtx_ = 0;
    std::uint32_t encoder_target_bps_ = 0;
    bool stopped_ = false;
};

} // namespace tarno::transport
