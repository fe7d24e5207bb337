#pragma once
// How fast the link is, told by the session's first picture before a large one needs it: its
// first kProbeBytes leave at once instead of at the start estimate, and what the receiver got
// over their end is the link's rate (the lower of two segments of an eighth of the bytes each).
// A router's token bucket lets its burst
// through at the line's rate and delays only what follows, so the train's start proves nothing;
// its end arrives at the rate the link really carries, as long as the train is longer than the
// burst (tc's 32 KB here). 48 KB at once still fit a 2 Mbit/s router's bucket and its 100 ms
// queue. A train that came out shorter than kMinProbeBytes, or lost a packet, tells nothing; one
// no longer than the pacer's own burst is no train, and the next picture starts it again.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "transport/congestion_controller.hpp"

namespace tarno::transport {

inline constexpr std::uint32_t kProbeBytes = 48'000;
inline constexpr std::uint32_t kMinProbeBytes = 40'000;
// Packets of one picture come to the send queue within a millisecond or so; a gap this long
// ends the train.
inline constexpr std::int64_t kProbeGapUs = 3'000;

class StartProbe {
public:
    struct Turn {
        bool at_once = false;     // the packet is part of the train: it leaves now
        bool train_ended = false; // this packet is the first after the train (once)
    };
    // The turn of a media packet of `size` bytes (on the wire) at the head of the send queue.
    Turn take(std::uint32_t size, std::int64_t now_us);

    // One feedback report (sent times on the clock of take()). The link's rate in bits per
    // second, once, when the report shows the whole train arrived.
    std::optional<double> on_feedback(std::span<const PacketFeedback> packets);

private:
    enum class Stage : std::uint8_t { Waiting, Sending, Measuring, Done };
    std::optional<double> measure();

    Stage stage_ = Stage::Waiting;
    std::uint32_t sent_bytes_ = 0;
    std::uint32_t sent_packets_ = 0;
    std::int64_t first_us_ = 0;
    std::int64_t last_us_ = 0;
    std::optional<std::int64_t> end_us_; // the turn of the first packet after the train
    std::vector<PacketFeedback> reported_;
};

} // namespace tarno::transport
