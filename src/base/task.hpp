#pragma once
// Tasks: coroutines on the runtime's executor. spawn() runs each task on its own strand, so
// one task never runs on two threads at once and abort() can be delivered safely.

#include <cassert>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/wait.hpp"

namespace tarno::base {

using Executor = boost::asio::any_io_executor;
template <class T = void> using Task = boost::asio::awaitable<T, Executor>;

// Why a task gave no value: abort() was called, or an exception escaped it.
enum class JoinError { aborted, failed };

template <class T> class [[nodiscard]] JoinResult {
public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    JoinResult(Value value) : v_(std::in_place_index<0>, std::move(value)) {}
    JoinResult(JoinError error) : v_(std::in_place_index<1>, error) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    Value& value() & { return assert(ok()), std::get<0>(v_); }
    Value&& value() && { return assert(ok()), std::get<0>(std::move(v_)); }
    JoinError error() const { return assert(!ok()), std::get<1>(v_); }

private:
    std::variant<Value, JoinError> v_;
};

namespace detail {

// Logs an exception that escaped a task (there is nobody else to tell).
void report_task_failure(std::exception_ptr e);
bool is_operation_aborted(std::exception_ptr e);

template <class T> struct TaskState {
    std::mutex m;
    std::condition_variable done_cv;
    std::optional<JoinResult<T>> result;
    bool finished = false;
    bool abort_requested = false;
    WaiterPtr joiner;
    // Dropped when the task ends, so that a handle may outlive the runtime.
    std::optional<boost::asio::strand<Executor>> strand;
    // Touched only on the strand.
    boost::asio::cancellation_signal cancel;

    explicit TaskState(boost::asio::strand<Executor> s) : strand(std::move(s)) {}

    // False when the task had already ended.
    bool finish(JoinResult<T> r) {
        WaiterPtr w;
        {
            std::lock_guard lock(m);
            if (finished)
                return false;
            result.emplace(std::move(r));
            finished = true;
            strand.reset();
            w = std::move(joiner);
        }
        done_cv.notify_all();
        if (w)
            w->wake();
        return true;
    }
};

// Owns the task's state inside its frame. A runtime that shuts down destroys parked or
// unstarted tasks without resuming them: they count as aborted, and blocking joiners wake up.
template <class T> struct Finisher {
    std::shared_ptr<TaskState<T>> state;

    explicit Finisher(std::shared_ptr<TaskState<T>> s) : state(std::move(s)) {}
    Finisher(Finisher&&) noexcept = default;
    ~Finisher() {
        // The slot's handler holds the runtime's executor: let go of it while the runtime
        // exists. Nothing resumes the coroutine any more on this path.
        if (state && state->finish(JoinError::aborted))
            state->cancel.slot().clear();
    }
};

template <class T> Task<void> run_task(Task<T> task, Finisher<T> owner) {
    auto& state = owner.state;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->finish(std::monostate{});
        } else {
            state->finish(co_await std::move(task));
        }
    } catch (...) {
        auto e = std::current_exception();
        bool aborted;
        {
            std::lock_guard lock(state->m);
            aborted = state->abort_requested && is_operation_aborted(e);
        }
        if (!aborted)
            report_task_failure(e);
        state->finish(aborted ? JoinError::aborted : JoinError::failed);
    }
}

inline Executor unstranded(const Executor& ex) {
    if (auto* s = ex.target<boost::asio::strand<Executor>>())
        return s->get_inner_executor();
    return ex;
}

} // namespace detail

// The handle of a spawned task. Dropping it detaches the task, which keeps running.
template <class T> class JoinHandle {
public:
    JoinHandle() = default;
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&&) noexcept = default;
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

    // The task's pending wait is cancelled and it ends without running more of its code; a task
    // that is running now stops at its next suspension point.
    void abort() {
        std::lock_guard lock(state_->m);
        if (state_->finished || state_->abort_requested)
            return;
        state_->abort_requested = true;
        boost::asio::post(*state_->strand, [s = state_] {
            bool finished;
            {
                std::lock_guard lock(s->m);
                finished = s->finished;
            }
            if (!finished)
                s->cancel.emit(boost::asio::cancellation_type::terminal);
        });
    }

    bool is_finished() const {
        std::lock_guard lock(state_->m);
        return state_->finished;
    }

    // The task's result. Takes it out: join once.
    Task<JoinResult<T>> join() {
        auto s = state_;
        for (;;) {
            if (auto r = take(*s))
                co_return std::move(*r);
            // A raw pointer (s keeps it alive): g++ 12 may destroy a capturing temporary in a
            // co_await operand twice.
            co_await detail::park([p = s.get()](const detail::WaiterPtr& w) {
                std::lock_guard lock(p->m);
                if (p->finished) {
                    w->wake();
                } else {
                    p->joiner = w;
                }
            });
        }
    }

    // Blocks the calling thread (never a runtime worker) until the task has ended.
    JoinResult<T> blocking_join() {
        std::unique_lock lock(state_->m);
        state_->done_cv.wait(lock, [&] { return state_->finished; });
        assert(state_->result);
        return *std::exchange(state_->result, std::nullopt);
    }

private:
    static std::optional<JoinResult<T>> take(detail::TaskState<T>& s) {
        std::lock_guard lock(s.m);
        if (!s.finished)
            return std::nullopt;
        assert(s.result);
        return std::exchange(s.result, std::nullopt);
    }

    std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on its own strand of `ex`. Exceptions escaping the task are logged and end it.
template <class T> JoinHandle<T> spawn(const Executor& ex, Task<T> task) {
    auto state =
        std::make_shared<detail::TaskState<T>>(boost::asio::make_strand(detail::unstranded(ex)));
    // The completion handler keeps the state, and so the signal behind the slot, alive until
    // co_spawn is done with it; it then lets go of the slot's handler, which holds an executor
    // of the runtime that the handle may outlive.
    auto slot = state->cancel.slot();
    boost::asio::co_spawn(*state->strand,
                          detail::run_task(std::move(task), detail::Finisher<T>(state)),
                          boost::asio::bind_cancellation_slot(
                              slot, [state](std::exception_ptr) { state->cancel.slot().clear(); }));
    return JoinHandle<T>(std::move(state));
}

} // namespace tarno::base
