#include "transport/pacer.hpp"

#include <algorithm>
#include <cmath>

namespace tarno::transport {

namespace {

constexpr double kMicrosPerSecond = 1e6;

} // namespace

Pacer::Pacer(std::uint32_t rate_bps) : rate_bps_(std::max(rate_bps, kPacerMinRateBps)) {}

void Pacer::set_rate(std::uint32_t rate_bps) {
    rate_bps_ = std::max(rate_bps, kPacerMinRateBps);
}

double Pacer::burst_bytes() const {
    return std::max<double>(rate_bps_ / 8.0 * (kPacerBurstUs / kMicrosPerSecond), kPacerBurstBytes);
}

// The time since the last packet drains at the current rate, so a new rate also sets the wait
// of the packet that is already waiting.
double Pacer::level_at(std::int64_t now_us) const {
    const double drained =
        rate_bps_ / 8.0 * (std::max<std::int64_t>(0, now_us - level_us_) / kMicrosPerSecond);
    return std::max(0.0, level_bytes_ - drained);
}

std::int64_t Pacer::release_at_us(std::int64_t now_us) const {
    const double excess = level_at(now_us) - burst_bytes();
    if (excess <= 0)
        return now_us;
    return now_us +
           static_cast<std::int64_t>(std::ceil(excess * 8.0 / rate_bps_ * kMicrosPerSecond));
}

void Pacer::sent(std::uint32_t size, std::int64_t now_us) {
    level_bytes_ = level_at(now_us) + size;
    level_us_ = now_us;
}

void Pacer::burst_spent(std::int64_t now_us) {
    level_bytes_ = std::max(level_at(now_us), burst_bytes());
    level_us_ = now_us;
}

} // namespace tarno::transport
