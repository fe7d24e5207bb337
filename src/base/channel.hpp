#pragma once
// Thread-safe queues from any thread (a capture or clipboard thread, a task) to one receiver.
// The receiver is a task (recv) or a plain thread (blocking_recv).
//
// Closing: when every sender is gone the receiver drains what is queued, then gets none; when
// the receiver is gone or closed, sends fail. A recv that is cancelled takes nothing.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/task.hpp"

namespace tarno::base {

namespace detail {

template <class T> struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}

    std::mutex m;
    std::condition_variable cv;
    std::deque<T> queue;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_closed = false;
    WaiterPtr waiter;

    bool ended() const { return queue.empty() && (senders == 0 || receiver_closed); }
    bool ready() const { return !queue.empty() || senders == 0 || receiver_closed; }

    // Called with the lock held; the receiver is woken after unlocking.
    WaiterPtr take_waiter() { return std::move(waiter); }

    void wake(WaiterPtr w) {
        cv.notify_all();
        if (w)
            w->wake();
    }

    void add_sender() {
        std::lock_guard lock(m);
        ++senders;
    }
    void drop_sender() {
        WaiterPtr w;
        {
            std::lock_guard lock(m);
            if (--senders == 0)
                w = take_waiter();
        }
        wake(std::move(w));
    }
};

} // namespace detail

enum class TrySend { sent, full, closed };

template <class T> class Receiver {
public:
    using value_type = T;

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        release();
        s_ = std::move(other.s_);
        return *this;
    }
    ~Receiver() { release(); }

    // The next item; none once the channel is closed and drained. One task waits at a time.
    Task<std::optional<T>> recv() {
        for (;;) {
            if (auto p = poll())
                co_return std::move(*p);
            co_await detail::park([this](const detail::WaiterPtr& w) { arm(w); });
        }
    }

    // The next item if one is queued now. Empty also when closed: see is_closed().
    std::optional<T> try_recv() {
        auto p = poll();
        return p ? std::move(*p) : std::nullopt;
    }

    // For plain threads: blocks until an item comes or the channel ends.
    std::optional<T> blocking_recv() {
        std::unique_lock lock(s_->m);
        s_->cv.wait(lock, [&] { return s_->ready(); });
        return pop_locked();
    }
    // Same, giving up after `timeout` (empty then, with is_closed() false).
    template <class Rep, class Period>
    std::optional<T> blocking_recv_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(s_->m);
        s_->cv.wait_for(lock, timeout, [&] { return s_->ready(); });
        return pop_locked();
    }

    // Nothing more can be received: closed or senders gone, and the queue drained.
    bool is_closed() const {
        std::lock_guard lock(s_->m);
        return s_->ended();
    }

    // Later sends fail; what is queued can still be received.
    void close() {
        std::lock_guard lock(s_->m);
        s_->receiver_closed = true;
    }

    // For select: outer empty means nothing yet; inner empty means the channel ended.
    std::optional<std::optional<T>> poll() {
        std::lock_guard lock(s_->m);
        if (!s_->ready())
            return std::nullopt;
        return pop_locked();
    }
    // For select: `w` is woken when poll() has something to say.
    void arm(const detail::WaiterPtr& w) {
        std::lock_guard lock(s_->m);
        if (s_->ready()) {
            w->wake();
        } else {
            s_->waiter = w;
        }
    }

private:
    std::optional<T> pop_locked() {
        if (s_->queue.empty())
            return std::nullopt;
        std::optional<T> v(std::move(s_->queue.front()));
        s_->queue.pop_front();
        return v;
    }

    void release() {
        if (!s_)
            return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(s_->m);
            s_->receiver_closed = true;
            dropped.swap(s_->queue);
        }
        s_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> s_;
};

namespace detail {

// Copyable sender side shared by both channel kinds.
template <class T> class SenderBase {
public:
    explicit SenderBase(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
    SenderBase(const SenderBase& other) : s_(other.s_) {
        if (s_)
            s_->add_sender();
    }
    SenderBase(SenderBase&&) noexcept = default;
    SenderBase& operator=(SenderBase other) noexcept {
        std::swap(s_, other.s_);
        return *this;
    }
    ~SenderBase() {
        if (s_)
            s_->drop_sender();
    }

    // The receiver is gone or closed.
    bool is_closed() const {
        std::lock_guard lock(s_->m);
        return s_->receiver_closed;
    }

protected:
    TrySend push(T value) {
        WaiterPtr w;
        {
            std::lock_guard lock(s_->m);
            if (s_->receiver_closed)
                return TrySend::closed;
            if (s_->queue.size() >= s_->capacity)
                return TrySend::full;
            s_->queue.push_back(std::move(value));
            w = s_->take_waiter();
        }
        s_->wake(std::move(w));
        return TrySend::sent;
    }

    std::shared_ptr<ChannelState<T>> s_;
};

} // namespace detail

template <class T> class UnboundedSender : public detail::SenderBase<T> {
public:
    using detail::SenderBase<T>::SenderBase;
    // False when the receiver is gone or closed; the value is dropped then.
    bool send(T value) { return this->push(std::move(value)) == TrySend::sent; }
};

template <class T> class BoundedSender : public detail::SenderBase<T> {
public:
    using detail::SenderBase<T>::SenderBase;
    // Never waits: a full queue drops the value.
    TrySend try_send(T value) { return this->push(std::move(value)); }
    // Never waits: a full queue gives up its newest item for this one, for values of which
    // only the latest matters (the queue keeps the oldest, which is next, and the latest).
    // False when the receiver is gone or closed.
    bool send_replacing_newest(T value) {
        auto& s = *this->s_;
        detail::WaiterPtr w;
        {
            std::lock_guard lock(s.m);
            if (s.receiver_closed)
                return false;
            if (s.queue.size() >= s.capacity && !s.queue.empty())
                std::swap(s.queue.back(), value); // the one given up goes with `value`
            else
                s.queue.push_back(std::move(value));
            w = s.take_waiter();
        }
        s.wake(std::move(w));
        return true;
    }
};

template <class T> using UnboundedReceiver = Receiver<T>;
template <class T> using BoundedReceiver = Receiver<T>;

template <class T> struct UnboundedChannel {
    UnboundedSender<T> sender;
    UnboundedReceiver<T> receiver;
};
template <class T> struct BoundedChannel {
    BoundedSender<T> sender;
    BoundedReceiver<T> receiver;
};

template <class T> UnboundedChannel<T> unbounded_channel() {
    auto s = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max());
    return {UnboundedSender<T>(s), Receiver<T>(s)};
}

template <class T> BoundedChannel<T> bounded_channel(std::size_t capacity) {
    auto s = std::make_shared<detail::ChannelState<T>>(capacity);
    return {BoundedSender<T>(s), Receiver<T>(s)};
}

// One value, once. The receiver gets none when the sender is dropped without sending.
template <class T> class OneshotSender {
public:
    explicit OneshotSender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&&) noexcept = default;

    // False when the receiver is gone or closed. Consumes the sender: send once.
    bool send(T value) {
        UnboundedSender<T> last(std::move(s_));
        return last.send(std::move(value));
    }

private:
    // A channel sender, so that dropping it unsent ends the receiver's wait.
    UnboundedSender<T> s_;
};

template <class T> using OneshotReceiver = Receiver<T>;

template <class T> struct Oneshot {
    OneshotSender<T> sender;
    OneshotReceiver<T> receiver;
};

template <class T> Oneshot<T> oneshot() {
    auto s = std::make_shared<detail::ChannelState<T>>(1);
    return {OneshotSender<T>(s), Receiver<T>(s)};
}

} // namespace tarno::base
