#pragma once
// A blocking mutex that remembers a holder that failed: when a scope holding the guard unwinds
// by an exception, the data may be half-changed, so later lock() calls report it as poisoned.

#include <exception>
#include <mutex>
#include <utility>

#include "base/error.hpp"

namespace tarno::base {

template <class T> class PoisonMutex {
public:
    class [[nodiscard]] Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (!owner_)
                return;
            if (std::uncaught_exceptions() > exceptions_)
                owner_->poisoned_ = true;
            owner_->m_.unlock();
        }

        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

    private:
        friend class PoisonMutex;
        explicit Guard(PoisonMutex* owner)
            : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
        PoisonMutex* owner_;
        int exceptions_;
    };

    PoisonMutex() = default;
    explicit PoisonMutex(T value) : value_(std::move(value)) {}

    // The guard, or the "poisoned" error (the lock is released again before returning).
    Result<Guard> lock() {
        Guard g = lock_ignoring_poison();
        if (poisoned_)
            return Error("lock poisoned");
        return g;
    }

    // The guard even when poisoned: for callers that can check or repair the data.
    Guard lock_ignoring_poison() {
        m_.lock();
        return Guard(this);
    }

private:
    std::mutex m_;
    bool poisoned_ = false; // under m_
    T value_{};
};

} // namespace tarno::base
