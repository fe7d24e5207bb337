#pragma once
// Time for tasks, behind an interface so that timing logic can run on a ManualClock in tests.

#include <chrono>
#include <map>
#include <mutex>

#include "base/task.hpp"

namespace tarno::base {

class Clock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // Returns once now() >= deadline. Cancellable like any other wait.
    virtual Task<void> sleep_until(TimePoint deadline) = 0;
    Task<void> sleep(Duration d) { return sleep_until(now() + d); }
};

// The monotonic clock of the machine, with Asio's steady timer.
class SteadyClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    Task<void> sleep_until(TimePoint deadline) override;
};

// The process-wide real clock.
Clock& steady_clock();

inline Task<void> sleep(Clock::Duration d) {
    return steady_clock().sleep(d);
}
inline Task<void> sleep_until(Clock::TimePoint deadline) {
    return steady_clock().sleep_until(deadline);
}

// Time that moves only by advance(). A sleep whose deadline has passed returns at once.
class ManualClock final : public Clock {
public:
    explicit ManualClock(TimePoint start = TimePoint{}) : now_(start) {}

    TimePoint now() const override;
    Task<void> sleep_until(TimePoint deadline) override;
    // Moves time on and wakes every sleeper now due, earliest deadline first.
    void advance(Duration d);

private:
    mutable std::mutex m_;
    TimePoint now_;
    std::multimap<TimePoint, detail::WaiterPtr> sleepers_;
};

// Ticks at start, start + period, start + 2·period, ... on a fixed grid. A late tick is not
// skipped: the ticks missed fire back to back, then the grid goes on as before.
class Interval {
public:
    // The first tick is due at once.
    Interval(Clock& clock, Clock::Duration period) : Interval(clock, clock.now(), period) {}
    Interval(Clock& clock, Clock::TimePoint start, Clock::Duration period)
        : clock_(clock), next_(start), period_(period) {}

    // Waits for the next tick and returns its deadline. A cancelled tick stays due.
    Task<Clock::TimePoint> tick();

private:
    Clock& clock_;
    Clock::TimePoint next_;
    Clock::Duration period_;
};

} // namespace tarno::base
