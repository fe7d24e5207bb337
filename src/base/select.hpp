#pragma once
// select(): waits on several receivers at once. Each call checks the sources in a fresh random
// order, so a busy source cannot starve the others; only the winner's item is taken, the
// others stay queued.

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <random>
#include <tuple>
#include <utility>
#include <variant>

#include "base/task.hpp"

namespace tarno::base {

// Alternative I is source I: its item, or none when that source has ended (it then wins every
// later select at once, so stop selecting on it).
template <class... Receivers>
using Selected = std::variant<std::optional<typename Receivers::value_type>...>;

namespace detail {

template <std::size_t N> std::array<std::size_t, N> random_order() {
    thread_local std::minstd_rand rng{std::random_device{}()};
    std::array<std::size_t, N> order;
    for (std::size_t i = 0; i < N; ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    return order;
}

template <class Out, class... Receivers, std::size_t... I>
std::optional<Out> poll_source(std::size_t k, std::index_sequence<I...>, Receivers&... rs) {
    std::optional<Out> out;
    auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>, auto& rx) {
        if (J != k)
            return;
        if (auto p = rx.poll())
            out.emplace(std::in_place_index<J>, std::move(*p));
    };
    (one(std::integral_constant<std::size_t, I>{}, rs), ...);
    return out;
}

} // namespace detail

template <class... Receivers> Task<Selected<Receivers...>> select(Receivers&... rs) {
    static_assert(sizeof...(Receivers) >= 2, "select needs at least two sources");
    using Out = Selected<Receivers...>;
    const auto order = detail::random_order<sizeof...(Receivers)>();
    for (;;) {
        for (std::size_t k : order) {
            auto out = detail::poll_source<Out>(k, std::index_sequence_for<Receivers...>{}, rs...);
            if (out)
                co_return std::move(*out);
        }
        co_await detail::park([&](const detail::WaiterPtr& w) { (rs.arm(w), ...); });
    }
}

} // namespace tarno::base
