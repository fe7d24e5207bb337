#include "base/runtime.hpp"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/channel.hpp"
#include "base/notify.hpp"

namespace tarno::base {
namespace {

std::unique_ptr<Runtime> single() {
    return std::move(Runtime::current_thread()).value();
}

Task<int> answer() {
    co_return 42;
}
Task<void> nothing() {
    co_return;
}
Task<int> throws() {
    throw std::runtime_error("boom");
    co_return 0;
}

TEST(Runtime, JoinYieldsValueOrFailure) {
    auto rt = single();
    auto r = rt->block_on([]() -> Task<bool> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto a = spawn(ex, answer());
        auto b = spawn(ex, nothing());
        auto c = spawn(ex, throws());
        auto ra = co_await a.join();
        auto rb = co_await b.join();
        auto rc = co_await c.join();
        EXPECT_TRUE(a.is_finished() && b.is_finished() && c.is_finished());
        EXPECT_TRUE(ra.ok());
        EXPECT_EQ(ra.value(), 42);
        EXPECT_TRUE(rb.ok());
        EXPECT_FALSE(rc.ok());
        EXPECT_EQ(rc.error(), JoinError::failed);
        co_return true;
    }());
    ASSERT_TRUE(r.ok());
    // A throwing top-level task fails its block_on without ending the process.
    auto failed = rt->block_on(throws());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), JoinError::failed);
}

TEST(Runtime, AbortEndsTaskAtItsWaitAndLeavesItemsQueued) {
    auto rt = single();
    auto [tx, rx] = unbounded_channel<int>();
    bool after_wait = false;
    auto r = rt->block_on([&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // Parameters, not captures: the lambda object is gone before the task runs.
        auto h = spawn(ex, [](UnboundedReceiver<int>& rx, bool& after) -> Task<void> {
            co_await rx.recv();
            after = true;
        }(rx, after_wait));
        Notify yield_point;
        yield_point.notify_one();
        co_await yield_point.notified(); // lets the child reach its recv
        EXPECT_FALSE(h.is_finished());
        h.abort();
        auto joined = co_await h.join();
        EXPECT_FALSE(joined.ok());
        EXPECT_EQ(joined.error(), JoinError::aborted);
    }());
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(after_wait);
    EXPECT_TRUE(tx.send(7));
    EXPECT_EQ(rx.try_recv(), 7);
}

TEST(Runtime, DroppedHandleDetaches) {
    auto rt = single();
    Notify go;
    bool ran = false;
    auto r = rt->block_on([&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        {
            auto h = spawn(ex, [](Notify& go, bool& ran) -> Task<void> {
                co_await go.notified();
                ran = true;
            }(go, ran));
        }
        co_return;
    }());
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(ran);
    go.notify_one();
    ASSERT_TRUE(rt->block_on(nothing()).ok()); // runs the ready detached task first
    EXPECT_TRUE(ran);
}

TEST(Runtime, MultiThreadBlockOn) {
    auto rt = std::move(Runtime::multi_thread(2)).value();
    auto r = rt->block_on(answer());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), 42);
}

TEST(Runtime, ShutdownDropsUnfinishedTasksAsAborted) {
    struct Case {
        const char* name;
        bool workers;
    };
    for (auto c : {Case{"parked or running on workers", true}, Case{"never started", false}}) {
        SCOPED_TRACE(c.name);
        auto ch = unbounded_channel<int>();
        JoinHandle<void> handle;
        {
            auto rt =
                std::move(c.workers ? Runtime::multi_thread(2) : Runtime::current_thread()).value();
            handle = rt->spawn([](UnboundedReceiver<int> rx) -> Task<void> {
                co_await rx.recv();
            }(std::move(ch.receiver)));
        }
        // The handle and the sender outlive the runtime: neither may touch it now.
        EXPECT_TRUE(handle.is_finished());
        auto r = handle.blocking_join();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), JoinError::aborted);
        EXPECT_FALSE(ch.sender.send(1)); // the receiver went with the task
    }
}

} // namespace
} // namespace tarno::base
