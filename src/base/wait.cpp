#include "base/wait.hpp"

#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarno::base::detail {

namespace asio = boost::asio;

// Every parked wait of one execution context. A parked handler owns its coroutine; when the
// context shuts down with tasks still parked (a sender on another thread may outlive it), the
// handlers are dropped here while the context still exists, so no later wake posts to a dead
// context and no coroutine is leaked through a channel that the coroutine itself keeps alive.
class WaitRegistry : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit WaitRegistry(asio::execution_context& ctx) : service(ctx) {}

    void add(const WaiterPtr& w) {
        std::lock_guard lock(m_);
        waiters_.emplace(w.get(), w);
    }
    void remove(Waiter* w) {
        std::lock_guard lock(m_);
        waiters_.erase(w);
    }

private:
    void shutdown() override {
        std::vector<WaiterPtr> parked;
        {
            std::lock_guard lock(m_);
            for (auto& [raw, weak] : waiters_) {
                if (auto w = weak.lock())
                    parked.push_back(std::move(w));
            }
            waiters_.clear();
        }
        for (auto& w : parked)
            w->discard();
    }

    std::mutex m_;
    std::unordered_map<Waiter*, std::weak_ptr<Waiter>> waiters_;
};

asio::execution_context::id WaitRegistry::id;

Waiter::Waiter(Handler handler, asio::any_io_executor executor, WaitRegistry& registry)
    : handler_(std::move(handler)), executor_(std::move(executor)), registry_(&registry) {}

Waiter::~Waiter() {
    if (registry_)
        registry_->remove(this);
}

bool Waiter::wake() {
    return finish({});
}

bool Waiter::cancel() {
    return finish(asio::error::operation_aborted);
}

bool Waiter::finish(boost::system::error_code ec) {
    std::lock_guard lock(m_);
    if (!handler_)
        return false;
    // Posted under the lock: shutdown cannot drop the context between the check and the post.
    asio::post(executor_, asio::append(std::move(handler_), ec));
    release_locked();
    return true;
}

// An ended wait keeps nothing of its context: it may outlive it in a queue.
void Waiter::release_locked() {
    if (registry_)
        registry_->remove(this);
    registry_ = nullptr;
    executor_ = asio::any_io_executor();
}

void Waiter::discard() {
    // Destroyed after unlocking: it may unwind a coroutine. Only ever move-construct handlers:
    // Boost 1.81's any_completion_handler move assignment wraps the source instead of moving.
    std::optional<Handler> dropped;
    {
        std::lock_guard lock(m_);
        if (handler_)
            dropped.emplace(std::move(handler_));
        release_locked();
    }
}

WaiterPtr Waiter::create(Handler handler, asio::any_io_executor executor, WaitRegistry& registry) {
    auto w = std::make_shared<Waiter>(std::move(handler), std::move(executor), registry);
    registry.add(w);
    // The wrapper's own slot: it already forwards the task's cancellation to it.
    auto slot = asio::get_associated_cancellation_slot(w->handler_);
    if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type) {
            if (auto s = weak.lock())
                s->cancel();
        });
    }
    return w;
}

asio::awaitable<void, asio::any_io_executor> park(std::function<void(const WaiterPtr&)> arm) {
    auto ex = co_await asio::this_coro::executor;
    auto& registry = asio::use_service<WaitRegistry>(asio::query(ex, asio::execution::context));
    co_await asio::async_initiate<const asio::use_awaitable_t<asio::any_io_executor>&,
                                  void(boost::system::error_code)>(
        [&](Waiter::Handler handler) { arm(Waiter::create(std::move(handler), ex, registry)); },
        asio::use_awaitable_t<asio::any_io_executor>{});
}

} // namespace tarno::base::detail
