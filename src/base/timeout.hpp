#pragma once
// first_of() and timeout(): races of tasks, with Asio's parallel group doing the race and the
// cancellation of the loser.

#include <optional>
#include <type_traits>
#include <variant>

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

// Runs both tasks and gives the value of the first to finish (alternative 0 for `a`, 1 for
// `b`; a void task gives std::monostate); the other is then cancelled. `a` wins a tie, so a
// receive passed as `a` never loses its item; `b`'s value is dropped in a tie, so `b` is a
// timer or a wake-up whose loss costs nothing. Exceptions of either task pass through.
template <class A, class B>
Task<std::variant<detail::Timed<A>, detail::Timed<B>>> first_of(Task<A> a, Task<B> b) {
    namespace asio = boost::asio;
    using Out = std::variant<detail::Timed<A>, detail::Timed<B>>;
    auto ex = co_await asio::this_coro::executor;
    auto [order, a_error, a_value, b_error, b_value] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, detail::completed(std::move(a)), asio::deferred),
            asio::co_spawn(ex, detail::completed(std::move(b)), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    if (a_value)
        co_return Out(std::in_place_index<0>, std::move(*a_value));
    if (a_error && !detail::is_operation_aborted(a_error))
        std::rethrow_exception(a_error);
    if (b_value)
        co_return Out(std::in_place_index<1>, std::move(*b_value));
    if (b_error && !detail::is_operation_aborted(b_error))
        std::rethrow_exception(b_error);
    // Our own abort cancelled both sides.
    throw boost::system::system_error(asio::error::operation_aborted);
}

// The task's value, or kDeadlineElapsed once `d` has passed on `clock` (the task is then
// cancelled). A task that finished in the same instant as the deadline keeps its value, so a
// receive never loses its item to the timer. Exceptions of the task pass through.
template <class T> Task<Result<T>> timeout(Clock& clock, Clock::Duration d, Task<T> task) {
    auto won = co_await first_of(std::move(task), clock.sleep_until(clock.now() + d));
    if (won.index() == 1)
        co_return Error(kDeadlineElapsed);
    if constexpr (std::is_void_v<T>) {
        co_return Status{};
    } else {
        co_return std::move(std::get<0>(won));
    }
}

template <class T> Task<Result<T>> timeout(Clock::Duration d, Task<T> task) {
    return timeout(steady_clock(), d, std::move(task));
}

} // namespace tarno::base
