#include "base/async_mutex.hpp"

namespace tarno::base {

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    if (auto g = try_lock())
        co_return std::move(*g);
    // Once woken, the lock has been handed over to this task by unlock().
    co_await detail::park([this](const detail::WaiterPtr& w) {
        std::lock_guard lock(m_);
        if (!locked_) {
            locked_ = true;
            w->wake();
        } else {
            waiters_.push_back(w);
        }
    });
    co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(m_);
    if (locked_)
        return std::nullopt;
    locked_ = true;
    return Guard(this);
}

void AsyncMutex::unlock() {
    std::lock_guard lock(m_);
    if (detail::wake_first(waiters_))
        return; // the lock passes to that waiter
    locked_ = false;
}

} // namespace tarno::base
