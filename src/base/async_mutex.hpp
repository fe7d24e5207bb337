#pragma once
// A mutex for tasks: lock() suspends instead of blocking the worker. Waiters get the lock in
// the order they asked for it.

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/task.hpp"

namespace tarno::base {

class AsyncMutex {
public:
    class [[nodiscard]] Guard {
    public:
        Guard(Guard&& other) noexcept : m_(std::exchange(other.m_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (m_)
                m_->unlock();
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        AsyncMutex* m_;
    };

    Task<Guard> lock();

private:
    std::optional<Guard> try_lock();
    void unlock();

    std::mutex m_;
    bool locked_ = false;
    std::deque<detail::WaiterPtr> waiters_;
};

} // namespace tarno::base
