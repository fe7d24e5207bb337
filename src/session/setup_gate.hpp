#pragma once
// How many sessions may be in set-up or handshake at once. Those phases are what a client can
// start for free (an offer each) and what costs the host most (a peer connection, its threads,
// a password hash), so a burst of offers beyond the gate is turned away before any of it.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace tarno::session {

inline constexpr std::size_t kSetupLimit = 16;

// One place in the gate, given back when released or dropped.
class SetupSlot {
public:
    SetupSlot() = default;
    explicit SetupSlot(std::shared_ptr<std::atomic<std::size_t>> taken)
        : taken_(std::move(taken)) {}
    SetupSlot(SetupSlot&& other) noexcept = default;
    SetupSlot& operator=(SetupSlot&& other) noexcept {
        release();
        taken_ = std::move(other.taken_);
        return *this;
    }
    ~SetupSlot() { release(); }

    void release() {
        if (auto taken = std::move(taken_))
            taken->fetch_sub(1);
    }

private:
    std::shared_ptr<std::atomic<std::size_t>> taken_;
};

class SetupGate {
public:
    explicit SetupGate(std::size_t limit = kSetupLimit) : limit_(limit) {}

    // A place, or none while `limit` sessions hold one.
    std::optional<SetupSlot> enter();
    std::size_t limit() const { return limit_; }

private:
    std::size_t limit_;
    std::shared_ptr<std::atomic<std::size_t>> taken_ =
        std::make_shared<std::atomic<std::size_t>>(0);
};

} // namespace tarno::session
