#include "base/clock.hpp"

#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/channel.hpp"
#include "base/timeout.hpp"

namespace tarno::base {
namespace {

using namespace std::chrono_literals;
using TimePoint = Clock::TimePoint;

// Runs everything that is ready, on this thread, and returns: time only moves by advance().
void settle(boost::asio::io_context& ctx) {
    ctx.restart();
    ctx.poll();
}

const TimePoint kStart = TimePoint{} + 1000s;

TEST(Interval, FirstTickAtOnceThenBurstCatchUpOnTheGrid) {
    boost::asio::io_context ctx;
    ManualClock clock(kStart);
    std::vector<TimePoint> ticks;
    auto h =
        spawn(ctx.get_executor(), [](Clock& clock, std::vector<TimePoint>& ticks) -> Task<void> {
            Interval every(clock, 60s);
            for (;;)
                ticks.push_back(co_await every.tick());
        }(clock, ticks));
    struct Step {
        Clock::Duration advance;
        std::vector<TimePoint> expect;
    };
    const Step steps[] = {
        {0s, {kStart}},
        {59s, {kStart}},
        {1s, {kStart, kStart + 60s}},
        // 90 s late: the ticks at 120 and 180 fire back to back.
        {150s, {kStart, kStart + 60s, kStart + 120s, kStart + 180s}},
        {30s, {kStart, kStart + 60s, kStart + 120s, kStart + 180s, kStart + 240s}},
    };
    for (const auto& step : steps) {
        clock.advance(step.advance);
        settle(ctx);
        EXPECT_EQ(ticks, step.expect);
    }
    h.abort();
    settle(ctx);
    EXPECT_TRUE(h.is_finished());
}

TEST(ManualClock, WakesSleepersInDeadlineOrder) {
    boost::asio::io_context ctx;
    ManualClock clock(kStart);
    std::vector<int> woke;
    auto sleeper = [](ManualClock& clock, std::vector<int>& woke, int s) -> Task<void> {
        co_await clock.sleep(std::chrono::seconds(s));
        woke.push_back(s);
    };
    for (int s : {30, 10, 40, 20})
        spawn(ctx.get_executor(), sleeper(clock, woke, s));
    settle(ctx);
    clock.advance(35s);
    settle(ctx);
    EXPECT_EQ(woke, (std::vector<int>{10, 20, 30}));
    clock.advance(5s);
    settle(ctx);
    EXPECT_EQ(woke, (std::vector<int>{10, 20, 30, 40}));
}

TEST(Timeout, ElapsedOrCompleted) {
    struct Case {
        const char* name;
        Clock::Duration work;
        bool elapsed;
    };
    for (auto c : {Case{"completes first", 5s, false}, Case{"deadline first", 20s, true}}) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context ctx;
        ManualClock clock(kStart);
        bool work_done = false;
        auto work = [](Clock& clock, Clock::Duration d, bool& done) -> Task<int> {
            co_await clock.sleep(d);
            done = true;
            co_return 7;
        };
        auto h = spawn(ctx.get_executor(), timeout(clock, 10s, work(clock, c.work, work_done)));
        for (int s = 0; s < 30; ++s) {
            settle(ctx);
            clock.advance(1s);
        }
        settle(ctx);
        ASSERT_TRUE(h.is_finished());
        auto r = h.blocking_join();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(work_done, !c.elapsed); // the loser ran no further
        if (c.elapsed) {
            ASSERT_FALSE(r.value().ok());
            EXPECT_EQ(r.value().error().display(), kDeadlineElapsed);
        } else {
            ASSERT_TRUE(r.value().ok());
            EXPECT_EQ(r.value().value(), 7);
        }
    }
}

TEST(Timeout, ItemArrivingWithTheDeadlineIsNotLost) {
    boost::asio::io_context ctx;
    ManualClock clock(kStart);
    auto [tx, rx] = unbounded_channel<int>();
    auto h = spawn(ctx.get_executor(), timeout(clock, 10s, rx.recv()));
    settle(ctx);
    clock.advance(10s); // the timer is woken first,
    tx.send(3);         // then the receive, before either runs
    settle(ctx);
    ASSERT_TRUE(h.is_finished());
    auto r = h.blocking_join();
    ASSERT_TRUE(r.ok());
    auto got = r.value().ok() ? *r.value().value() : rx.try_recv();
    EXPECT_EQ(got, 3);
}

// Either side can win and the loser is cancelled; in a tie the first one wins.
TEST(FirstOf, TheFirstToFinishWinsAndTheOtherIsCancelled) {
    boost::asio::io_context ctx;
    auto [frames_tx, frames] = unbounded_channel<int>();
    auto [asks_tx, asks] = unbounded_channel<int>();
    auto first = spawn(ctx.get_executor(), first_of(frames.recv(), asks.recv()));
    settle(ctx);
    asks_tx.send(5);
    settle(ctx);
    ASSERT_TRUE(first.is_finished());
    auto r = first.blocking_join();
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.value().index(), 1u);
    EXPECT_EQ(std::get<1>(r.value()), 5);

    frames_tx.send(1); // both ready at once
    asks_tx.send(6);
    auto second = spawn(ctx.get_executor(), first_of(frames.recv(), asks.recv()));
    settle(ctx);
    auto s = second.blocking_join();
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(s.value().index(), 0u);
    EXPECT_EQ(std::get<0>(s.value()), 1);
}

TEST(Timeout, OnTheSteadyClock) {
    boost::asio::io_context ctx;
    auto [tx, rx] = unbounded_channel<int>();
    tx.send(1);
    auto quick = spawn(ctx.get_executor(), timeout(1h, rx.recv()));
    auto never = spawn(ctx.get_executor(), timeout(1ms, rx.recv()));
    ctx.run();
    auto q = quick.blocking_join();
    auto n = never.blocking_join();
    ASSERT_TRUE(q.ok() && q.value().ok());
    EXPECT_EQ(q.value().value(), 1);
    ASSERT_TRUE(n.ok());
    EXPECT_FALSE(n.value().ok());
}

} // namespace
} // namespace tarno::base
