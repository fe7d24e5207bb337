#pragma once
// What the link to the client carries now, from the receiver's transport-wide feedback (per
// packet: when it arrived, by the receiver's clock, or that it was lost). A slow uplink with a
// deep router queue delays and then drops what is sent faster than it drains, so the estimate
// follows the queueing delay first and the loss second:
// - overuse: the one-way delay grows (its trend over groups of packets sent within 5 ms), or
//   stands well above the lowest one seen: back off below the rate the receiver got, then hold
//   until the queue has drained;
// - much loss cuts the rate in proportion, some loss holds it;
// - otherwise increase: fast until the first congestion, then slowly, slowest near the rate
//   where congestion was last seen, and never far above what was acked (a still screen sends
//   almost nothing and proves nothing about the link); fastest before the first congestion
//   while a backlog waits, since then the link carries all the target lets out;
// - feedback that stays away while media goes out is a congested reverse path: back off
//   (once a first report came: a receiver that never reports leaves the start rate as it is).

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>

namespace tarno::transport {

struct PacketFeedback {
    std::int64_t sent_us;                    // when it left the pacer (local monotonic clock)
    std::optional<std::int64_t> received_us; // receiver's clock, unwrapped; none: lost
    std::uint32_t size;                      // bytes
};

class CongestionController {
public:
    struct Limits {
        std::uint32_t min_bps = 150'000;     // a readable, slow picture
        std::uint32_t start_bps = 1'000'000; // most uplinks carry this
        // A fast link's: the encoder makes less, but a new page or a sharpening picture leaves
        // at this pace, and at 30 Mbit/s a 33 KB page took 9 ms, a 325 KB refresh 90.
        std::uint32_t max_bps = 100'000'000;
    };
    enum class State : std::uint8_t { Increase, Hold, Decrease };
    struct Figures {
        std::uint32_t target_bps;
        std::uint32_t acked_bps; // what the receiver got over the last half second
        double queue_delay_ms;   // the last report's lowest one-way delay above the floor
        double delay_rise_ms;    // growth of the one-way delay over the recent packet groups
        double loss;             // fraction lost in the recent reports
        double rtt_ms;           // from a packet's send to its report, smoothed
        State state;             // of the last decision
        bool starting;           // no congestion yet, or the link grew: fast increase
    };

    CongestionController();
    // Limits out of order are put in order: max at least min, start between them.
    explicit CongestionController(Limits limits);

    // One feedback report: the packets it covers, in transport sequence order, each packet in
    // one report only; `now_us` is the local time it arrived.
    void on_feedback(std::span<const PacketFeedback> packets, std::int64_t now_us);
    // Called every few tens of ms: `sending` says whether media went out since the last call,
    // `backlogged` whether more waits to leave than the target lets out at once (so what is sent
    // now tests the target itself, not what the sender happened to have).
    void on_time(std::int64_t now_us, bool sending, bool backlogged = false);

    // What a start-up probe found the link carries: when that is a fast link, the target takes
    // most of it, and increases after it are those near a known congestion rate. Ignored for a
    // slower reading, and once congestion was seen (the controller then knows better).
    void on_probe(double link_bps);

    std::uint32_t target_bps() const;
    Figures figures() const;

private:
    enum class Signal : std::uint8_t { Normal, Overuse, Draining };
    struct Group {
        std::int64_t first_sent_us;
        std::int64_t last_sent_us;
        std::int64_t last_received_us;
    };
    struct TrendPoint {
        double arrival_ms;
        double delay_ms;
    };
    struct Arrival {
        std::int64_t received_us;
        std::uint32_t size;
    };
    struct FloorBucket {
        std::int64_t start_us; // send time
        std::int64_t min_delay_us;
    };
    struct ReportSpan {
        std::int64_t last_received_us;
        std::uint64_t bytes; // after its first arrival
        std::int64_t span_us;
        std::uint32_t intervals;
    };
    struct LossReport {
        std::int64_t at_us;
        std::uint32_t lost;
        std::uint32_t total;
    };

    void take_packet(const PacketFeedback& p);
    void take_span(std::span<const PacketFeedback> packets);
    void close_group();
    void update_rise();
    double acked_bps() const;
    std::optional<double> recent_bps() const;
    // The fraction lost over the window's reports; 0 while they hold fewer than
    // kMinLossPackets packets.
    double loss() const;
    Signal delay_signal() const;
    void decrease_to(double bps, std::int64_t now_us);
    void increase(std::int64_t now_us);
    void clamp();

    Limits limits_;
    double target_bps_;
    State state_ = State::Increase;
    bool starting_ = true;
    bool backlogged_ = false;
    std::optional<double> congested_at_bps_;
    std::optional<std::int64_t> above_since_us_; // well above congested_at_bps_
    std::optional<std::int64_t> last_feedback_us_;
    std::int64_t awaited_from_us_ = 0; // feedback is awaited from here
    std::optional<std::int64_t> last_timeout_cut_us_;
    std::int64_t evidence_after_us_ = 0; // a cut needs packets sent after this
    std::optional<std::int64_t> last_increase_us_;
    double rtt_ms_ = 0;

    std::deque<Arrival> arrivals_;
    std::uint64_t arrival_bytes_ = 0;
    std::optional<std::int64_t> first_arrival_us_;
    std::int64_t last_arrival_us_ = 0;

    std::deque<ReportSpan> spans_;

    std::deque<FloorBucket> floor_;
    double queue_delay_ms_ = 0;
    double previous_queue_delay_ms_ = 0; // of the report before

    std::optional<Group> group_;
    std::optional<Group> previous_group_;
    std::deque<TrendPoint> trend_;
    double rise_ms_ = 0;
    int rising_groups_ = 0;

    std::deque<LossReport> losses_;
};

std::string_view state_name(CongestionController::State state);

} // namespace tarno::transport
