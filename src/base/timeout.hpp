#pragma once
// timeout(): runs a task against a deadline, with Asio's parallel group doing the race and the
// cancellation of the loser.

#include <optional>
#include <type_traits>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/system/system_error.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace tarno::base {

// The error of a timeout() whose deadline came first.
inline constexpr const char* kDeadlineElapsed = "deadline elapsed";

namespace detail {

template <class T> using Timed = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T> Task<std::optional<Timed<T>>> completed(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        co_return std::monostate{};
    } else {
        co_return co_await std::move(task);
    }
}

} // namespace detail

// The task's value, or kDeadlineElapsed once `d` has passed on `clock` (the task is then
// cancelled). A task that finished in the same instant as the deadline keeps its value, so a
// receive never loses its item to the timer. Exceptions of the task pass through.
template <class T> Task<Result<T>> timeout(Clock& clock, Clock::Duration d, Task<T> task) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    auto deadline = clock.now() + d;
    auto [order, task_error, value, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, detail::completed(std::move(task)), asio::deferred),
            asio::co_spawn(ex, clock.sleep_until(deadline), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)timer_error;
    if (value) {
        if constexpr (std::is_void_v<T>) {
            co_return Status{};
        } else {
            co_return std::move(*value);
        }
    }
    // Our own abort cancelled both sides: end here rather than report an elapsed deadline.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (task_error && !detail::is_operation_aborted(task_error)) {
        std::rethrow_exception(task_error);
    }
    co_return Error(kDeadlineElapsed);
}

template <class T> Task<Result<T>> timeout(Clock::Duration d, Task<T> task) {
    return timeout(steady_clock(), d, std::move(task));
}

} // namespace tarno::base
