#include "transport/peer_liveness.hpp"

#include <fmt/format.h>

namespace tarno::transport {

base::Task<void> until_silent(base::Clock& clock, std::chrono::milliseconds limit,
                              std::function<std::uint64_t()> received) {
    const auto step = std::max(limit / 10, std::chrono::milliseconds(1));
    std::uint64_t seen = received();
    auto heard = clock.now();
    for (;;) {
        co_await clock.sleep(step);
        const std::uint64_t now_seen = received();
        const auto now = clock.now();
        if (now_seen != seen) {
            seen = now_seen;
            heard = now;
        } else if (now - heard >= limit) {
            co_return;
        }
    }
}

std::string silence_reason(std::chrono::milliseconds limit) {
    return fmt::format("nothing received from the peer for {} s", limit.count() / 1000.0);
}

} // namespace tarno::transport
