#pragma once
// The one suspension primitive under the channels, Notify, AsyncMutex, ManualClock and join:
// a task parks with a Waiter that another thread wakes, or that the task's cancellation ends.
//
// Items never travel through a Waiter: a woken task re-checks its queue itself, so a wait that
// is cancelled (abort, a lost select or timeout) cannot drop an item on the way.

#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tarno::base::detail {

class WaitRegistry;

// One parked wait. It ends once: woken, cancelled, or discarded when its runtime shuts down.
class Waiter {
public:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    // Registers the wait and hooks it to the task's cancellation.
    static std::shared_ptr<Waiter> create(Handler handler, boost::asio::any_io_executor executor,
                                          WaitRegistry& registry);
    Waiter(Handler handler, boost::asio::any_io_executor executor, WaitRegistry& registry);
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Resumes the task (on its own executor, never inline). False when the wait already ended.
    bool wake();
    // Ends the wait with operation_aborted.
    bool cancel();
    // Drops the handler without running it: its runtime is going away.
    void discard();

private:
    bool finish(boost::system::error_code ec);
    void release_locked();

    std::mutex m_;
    Handler handler_;
    boost::asio::any_io_executor executor_;
    WaitRegistry* registry_;
};

using WaiterPtr = std::shared_ptr<Waiter>;

// Suspends the calling task. `arm` runs once the task is suspended: it must either store the
// waiter where a waker finds it or wake it at once (the condition already holds). Both happen
// under the caller's own lock, so no wake-up falls between checking and parking. Throws
// operation_aborted when the task is cancelled first.
boost::asio::awaitable<void, boost::asio::any_io_executor>
park(std::function<void(const WaiterPtr&)> arm);

// Wakes the first waiter of `waiters` that still waits (cancelled ones refuse the
// wake-up and are dropped). False when none took it. Call under the owner's lock.
template <class Queue> bool wake_first(Queue& waiters) {
    while (!waiters.empty()) {
        auto w = std::move(waiters.front());
        waiters.pop_front();
        if (w->wake())
            return true;
    }
    return false;
}

} // namespace tarno::base::detail
