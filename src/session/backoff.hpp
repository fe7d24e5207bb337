#pragma once
// The waits between signaling attempts: 1 s, doubling to at most 60 s, each drawn at random
// from the upper half of its step, so that hosts cut off by one server restart do not all
// dial again in the same instant.

#include <chrono>
#include <functional>

namespace tarno::session {

inline constexpr std::chrono::milliseconds kFirstBackoff = std::chrono::seconds(1);
inline constexpr std::chrono::milliseconds kMaxBackoff = std::chrono::seconds(60);

class Backoff {
public:
    // `unit` yields numbers in [0, 1); the default is a seeded generator of this thread.
    explicit Backoff(std::function<double()> unit = {});

    // The wait before the next attempt; each call moves one step on.
    std::chrono::milliseconds next();
    // Back to the first step, after a connection that lasted.
    void reset() { step_ = kFirstBackoff; }

private:
    std::function<double()> unit_;
    std::chrono::milliseconds step_ = kFirstBackoff;
};

} // namespace tarno::session
