#include "base/clock.hpp"

#include <vector>

#include <boost/asio/steady_timer.hpp>

namespace tarno::base {

Task<void> SteadyClock::sleep_until(TimePoint deadline) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

Clock& steady_clock() {
    static SteadyClock clock;
    return clock;
}

Clock::TimePoint ManualClock::now() const {
    std::lock_guard lock(m_);
    return now_;
}

Task<void> ManualClock::sleep_until(TimePoint deadline) {
    co_await detail::park([this, deadline](const detail::WaiterPtr& w) {
        std::lock_guard lock(m_);
        if (deadline <= now_) {
            w->wake();
        } else {
            // Waiters ended by cancellation stay until their deadline; waking them is a no-op.
            sleepers_.emplace(deadline, w);
        }
    });
}

void ManualClock::advance(Duration d) {
    std::vector<detail::WaiterPtr> due;
    {
        std::lock_guard lock(m_);
        now_ += d;
        auto end = sleepers_.upper_bound(now_);
        for (auto it = sleepers_.begin(); it != end; ++it)
            due.push_back(std::move(it->second));
        sleepers_.erase(sleepers_.begin(), end);
    }
    for (auto& w : due)
        w->wake();
}

Task<Clock::TimePoint> Interval::tick() {
    auto deadline = next_;
    co_await clock_.sleep_until(deadline);
    next_ = deadline + period_;
    co_return deadline;
}

} // namespace tarno::base
