#include "base/notify.hpp"

namespace tarno::base {

void Notify::notify_one() {
    std::lock_guard lock(m_);
    // Waiters that were cancelled refuse the wake-up; the next one gets it.
    while (!waiters_.empty()) {
        auto w = std::move(waiters_.front());
        waiters_.pop_front();
        if (w->wake())
            return;
    }
    permit_ = true;
}

Task<void> Notify::notified() {
    co_await detail::park([this](const detail::WaiterPtr& w) {
        std::lock_guard lock(m_);
        if (permit_) {
            permit_ = false;
            w->wake();
        } else {
            waiters_.push_back(w);
        }
    });
}

} // namespace tarno::base
