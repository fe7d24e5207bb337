#include "base/channel.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "base/select.hpp"

namespace tarno::base {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Runtime> single() {
    return std::move(Runtime::current_thread()).value();
}

template <class T> Task<std::vector<T>> drain(Receiver<T>& rx) {
    std::vector<T> got;
    while (auto v = co_await rx.recv())
        got.push_back(std::move(*v));
    co_return got;
}

TEST(Channel, UnboundedDrainsThenEndsWhenLastSenderDropped) {
    auto rt = single();
    auto [tx, rx] = unbounded_channel<std::string>();
    {
        auto copy = tx;
        EXPECT_TRUE(copy.send("a"));
    }
    EXPECT_FALSE(rx.is_closed()); // one sender is left
    EXPECT_TRUE(tx.send("b"));
    { auto last = std::move(tx); }
    auto got = rt->block_on(drain(rx));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(rx.is_closed());
}

TEST(Channel, ReceiverGoneOrClosedFailsSends) {
    {
        auto [tx, rx] = unbounded_channel<int>();
        { auto gone = std::move(rx); }
        EXPECT_FALSE(tx.send(1));
        EXPECT_TRUE(tx.is_closed());
    }
    {
        auto [tx, rx] = unbounded_channel<int>();
        EXPECT_TRUE(tx.send(1));
        rx.close();
        EXPECT_FALSE(tx.send(2));
        EXPECT_EQ(rx.try_recv(), 1); // queued items survive close()
        EXPECT_EQ(rx.try_recv(), std::nullopt);
        EXPECT_TRUE(rx.is_closed());
    }
}

TEST(Channel, BoundedDropsWhenFull) {
    auto [tx, rx] = bounded_channel<int>(2);
    EXPECT_EQ(tx.try_send(1), TrySend::sent);
    EXPECT_EQ(tx.try_send(2), TrySend::sent);
    EXPECT_EQ(tx.try_send(3), TrySend::full);
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(tx.try_send(4), TrySend::sent);
    EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_EQ(rx.try_recv(), 4);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.try_send(5), TrySend::closed);
}

TEST(Channel, BoundedCanKeepTheNewestWhenFull) {
    auto [tx, rx] = bounded_channel<int>(2);
    for (int v : {1, 2, 3, 4})
        EXPECT_TRUE(tx.send_replacing_newest(v));
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_TRUE(tx.send_replacing_newest(5));
    EXPECT_EQ(rx.try_recv(), 4);
    EXPECT_EQ(rx.try_recv(), 5);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    rx.close();
    EXPECT_FALSE(tx.send_replacing_newest(6));
}

TEST(Channel, Oneshot) {
    auto rt = single();
    struct Case {
        const char* name;
        bool send; // else the sender is dropped unsent
        std::optional<int> expect;
    };
    for (auto c : {Case{"sent", true, 9}, Case{"dropped", false, std::nullopt}}) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = oneshot<int>();
        auto waiting = rt->spawn([](OneshotReceiver<int>& rx) -> Task<std::optional<int>> {
            co_return co_await rx.recv();
        }(rx));
        if (c.send) {
            EXPECT_TRUE(tx.send(9));
        } else {
            auto gone = std::move(tx);
        }
        auto r = rt->block_on(waiting.join());
        ASSERT_TRUE(r.ok() && r.value().ok());
        EXPECT_EQ(r.value().value(), c.expect);
    }
    auto [tx, rx] = oneshot<int>();
    rx.close();
    EXPECT_FALSE(tx.send(1));
    auto [tx2, rx2] = oneshot<int>();
    { auto gone = std::move(rx2); }
    EXPECT_FALSE(tx2.send(1));
}

TEST(Channel, PlainThreadsOnBothEnds) {
    constexpr int kCount = 2000;
    auto rt = std::move(Runtime::multi_thread(2)).value();
    // A plain thread sends to a task.
    auto [tx, rx] = unbounded_channel<int>();
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < kCount; ++i)
            tx.send(i);
    });
    auto got = rt->block_on(drain(rx));
    producer.join();
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got.value().size(), std::size_t{kCount});
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(got.value()[i], i);

    // A task sends to a plain thread that blocks.
    auto [tx2, rx2] = unbounded_channel<int>();
    EXPECT_EQ(rx2.blocking_recv_for(1ms), std::nullopt); // timed out, still open
    EXPECT_FALSE(rx2.is_closed());
    rt->spawn([](UnboundedSender<int> tx) -> Task<void> {
        tx.send(5);
        co_return;
    }(std::move(tx2)));
    EXPECT_EQ(rx2.blocking_recv(), 5);
    EXPECT_EQ(rx2.blocking_recv(), std::nullopt); // the task's sender is gone
}

TEST(Select, BothSourcesWinAndNoItemIsLost) {
    constexpr int kEach = 200;
    auto rt = single();
    auto [tx_a, rx_a] = unbounded_channel<int>();
    auto [tx_b, rx_b] = unbounded_channel<int>();
    for (int i = 0; i < kEach; ++i) {
        tx_a.send(i);
        tx_b.send(i);
    }
    auto r = rt->block_on([&]() -> Task<void> {
        std::vector<int> a, b;
        for (int round = 0; round < kEach; ++round) {
            auto s = co_await select(rx_a, rx_b);
            auto& into = s.index() == 0 ? a : b;
            auto& item = s.index() == 0 ? std::get<0>(s) : std::get<1>(s);
            EXPECT_TRUE(item);
            into.push_back(*item);
        }
        EXPECT_FALSE(a.empty());
        EXPECT_FALSE(b.empty());
        // Every loser kept its item: each queue continues exactly where its winner stopped.
        EXPECT_EQ(rx_a.try_recv(), int(a.size()));
        EXPECT_EQ(rx_b.try_recv(), int(b.size()));
        for (std::size_t i = 0; i < a.size(); ++i)
            EXPECT_EQ(a[i], int(i));
        for (std::size_t i = 0; i < b.size(); ++i)
            EXPECT_EQ(b[i], int(i));
    }());
    ASSERT_TRUE(r.ok());
}

TEST(Select, WaitsOnMixedSourcesAndReportsClosing) {
    auto rt = std::move(Runtime::multi_thread(2)).value();
    auto [tx_n, rx_n] = unbounded_channel<int>();
    auto [tx_s, rx_s] = bounded_channel<std::string>(4);
    auto [tx_bye, rx_bye] = oneshot<bool>();
    std::thread remote([tx = std::move(tx_s)]() mutable { tx.try_send("cand"); });
    auto first = rt->block_on(select(rx_n, rx_s, rx_bye));
    remote.join(); // its sender is gone now too
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(first.value().index(), 1u);
    EXPECT_EQ(std::get<1>(first.value()), "cand");

    { auto gone = std::move(tx_bye); }
    auto second = rt->block_on(select(rx_n, rx_bye));
    ASSERT_TRUE(second.ok());
    ASSERT_EQ(second.value().index(), 1u);
    EXPECT_FALSE(std::get<1>(second.value())); // ended without a value
    EXPECT_TRUE(tx_n.send(1));                 // the numbers source was never closed
}

} // namespace
} // namespace tarno::base
