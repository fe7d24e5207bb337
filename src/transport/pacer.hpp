#pragma once
// When the next packet may leave, so that media (retransmissions too) goes out no faster than
// the link is estimated to carry: a picture of 200 KB sent at once fills a router's queue and
// is what it drops. A leaky bucket: every packet sent adds its size, the bucket drains at the
// rate, and a packet may leave while the bucket holds no more than a few milliseconds' worth,
// so a sending thread need not wake for each packet at high rates. The caller owns the queue.

#include <cstdint>

namespace tarno::transport {

// How much may leave at once after a pause, as time at the rate; at least one packet leaves.
inline constexpr std::int64_t kPacerBurstUs = 5'000;
// And at least this many bytes: the small picture of a change after a pause (a region, a few
// typed characters: 2-8 KB) leaves at once instead of at the estimate, which on an open link
// that carried little so far is no more than its start (1 Mbit/s: 40 ms for 5 KB, seen as a
// glass-to-glass median of 40 ms instead of 9). Half of what a 2 Mbit/s router's 100 ms queue
// holds, so a burst never overflows such a queue; a picture that is larger, or follows others
// closely, is paced.
inline constexpr std::uint32_t kPacerBurstBytes = 12'000;
// Rates are taken as at least this, so that no packet waits for ever.
inline constexpr std::uint32_t kPacerMinRateBps = 10'000;

class Pacer {
public:
    explicit Pacer(std::uint32_t rate_bps);

    // Takes effect at once, for the wait before the next packet too.
    void set_rate(std::uint32_t rate_bps);
    std::uint32_t rate_bps() const { return rate_bps_; }

    // When the packet at the head of the queue may leave (<= now_us: at once).
    std::int64_t release_at_us(std::int64_t now_us) const;
    // A packet of `size` bytes left at `now_us`.
    void sent(std::uint32_t size, std::int64_t now_us);
    // A burst left outside the pacer at `now_us`: what follows is paced, with no burst of its own.
    void burst_spent(std::int64_t now_us);

private:
    double level_at(std::int64_t now_us) const;
    double burst_bytes() const;

    std::uint32_t rate_bps_;
    double level_bytes_ = 0; // what the bucket held just after the last packet
    std::int64_t level_us_ = 0;
};

} // namespace tarno::transport
