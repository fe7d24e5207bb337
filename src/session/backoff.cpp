#include "session/backoff.hpp"

#include <algorithm>
#include <random>

namespace tarno::session {

namespace {

double random_unit() {
    thread_local std::mt19937 rng{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

} // namespace

Backoff::Backoff(std::function<double()> unit)
    : unit_(unit ? std::move(unit) : std::function<double()>(random_unit)) {}

std::chrono::milliseconds Backoff::next() {
    const auto half = step_ / 2;
    const double u = std::clamp(unit_(), 0.0, 1.0);
    const auto wait = half + std::chrono::milliseconds(
                                 static_cast<std::chrono::milliseconds::rep>(u * half.count()));
    step_ = std::min(step_ * 2, kMaxBackoff);
    return wait;
}

} // namespace tarno::session
