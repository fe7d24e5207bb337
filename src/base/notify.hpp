#pragma once
// Notify: wakes one waiting task, or leaves one permit for the next waiter when nobody waits.

#include <deque>
#include <mutex>

#include "base/task.hpp"

namespace tarno::base {

class Notify {
public:
    // Wakes the longest waiter; without one, stores a permit (at most one).
    void notify_one();
    // Returns when notified, consuming a stored permit at once if there is one.
    Task<void> notified();

private:
    std::mutex m_;
    bool permit_ = false;
    std::deque<detail::WaiterPtr> waiters_;
};

} // namespace tarno::base
