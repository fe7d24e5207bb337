#include "session/setup_gate.hpp"

namespace tarno::session {

std::optional<SetupSlot> SetupGate::enter() {
    std::size_t taken = taken_->load();
    do {
        if (taken >= limit_)
            return std::nullopt;
    } while (!taken_->compare_exchange_weak(taken, taken + 1));
    return SetupSlot(taken_);
}

} // namespace tarno::session
