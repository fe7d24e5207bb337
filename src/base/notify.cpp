#include "base/notify.hpp"

namespace tarno::base {

void Notify::notify_one() {
    std::lock_guard lock(m_);
    if (!detail::wake_first(waiters_))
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
