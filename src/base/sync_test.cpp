#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/async_mutex.hpp"
#include "base/notify.hpp"
#include "base/poison_mutex.hpp"

namespace tarno::base {
namespace {

void settle(boost::asio::io_context& ctx) {
    ctx.restart();
    ctx.poll();
}

TEST(Notify, StoresOnePermitWhenNobodyWaits) {
    boost::asio::io_context ctx;
    Notify n;
    int woken = 0;
    n.notify_one();
    n.notify_one(); // permits do not add up
    auto h = spawn(ctx.get_executor(), [](Notify& n, int& woken) -> Task<void> {
        for (;;) {
            co_await n.notified();
            ++woken;
        }
    }(n, woken));
    settle(ctx);
    EXPECT_EQ(woken, 1);
    n.notify_one();
    settle(ctx);
    EXPECT_EQ(woken, 2);
    h.abort();
    settle(ctx);
    EXPECT_TRUE(h.is_finished());
}

TEST(AsyncMutex, HandsOverInOrderSkippingAbortedWaiters) {
    boost::asio::io_context ctx;
    AsyncMutex m;
    std::vector<std::string> order;
    auto user = [](AsyncMutex& m, std::vector<std::string>& order, std::string name,
                   Notify& release) -> Task<void> {
        auto guard = co_await m.lock();
        order.push_back(name);
        co_await release.notified();
    };
    Notify release_a, release_b, release_c;
    auto a = spawn(ctx.get_executor(), user(m, order, "a", release_a));
    auto b = spawn(ctx.get_executor(), user(m, order, "b", release_b));
    auto c = spawn(ctx.get_executor(), user(m, order, "c", release_c));
    settle(ctx);
    EXPECT_EQ(order, (std::vector<std::string>{"a"}));
    b.abort(); // queued behind a: must not swallow the hand-over
    settle(ctx);
    release_a.notify_one();
    settle(ctx);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
    release_c.notify_one();
    settle(ctx);
    EXPECT_TRUE(a.is_finished() && b.is_finished() && c.is_finished());
    auto again = spawn(ctx.get_executor(), user(m, order, "d", release_a));
    release_a.notify_one();
    settle(ctx);
    EXPECT_TRUE(again.is_finished()); // the lock was free again
}

TEST(PoisonMutex, ThrowingHolderPoisonsTheLock) {
    PoisonMutex<std::vector<int>> m;
    {
        auto g = m.lock();
        ASSERT_TRUE(g.ok());
        (*g)->push_back(1); // a normal holder leaves it healthy
    }
    try {
        auto g = m.lock();
        (*g)->push_back(2);
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    auto g = m.lock();
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().display(), "lock poisoned");
    auto data = m.lock_ignoring_poison(); // the data stays reachable
    EXPECT_EQ(*data, (std::vector<int>{1, 2}));
}

} // namespace
} // namespace tarno::base
