#pragma once
// Whether the host can be reached through its signaling server, as the window and the tray
// show it: connecting (dialling or registering), online (registered, with the id the server
// confirmed) or offline (the last attempt failed: why, and when the next one starts). Only the
// serve task and the serve loop set it.

#include "base/clock.hpp"
#include "base/poison_mutex.hpp"
#include "core/app_handle.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tarno::core {

enum class Reach : std::uint8_t { connecting, online, offline };

// The longest reason shown, in characters; a server's own text may be longer.
inline constexpr std::size_t kReasonLength = 160;

struct Reachability {
    Reach state = Reach::connecting;
    std::uint32_t host_id = 0;          // online: the id the server confirmed
    std::string reason;                 // offline: a few words on one line
    const base::Clock* clock = nullptr; // offline: the clock that retry_at is read on
    base::Clock::TimePoint retry_at{};  // offline: when the next attempt starts

    static Reachability connecting() { return {}; }
    static Reachability online(std::uint32_t host_id);
    // The reason is cut to one line of at most kReasonLength characters, valid UTF-8.
    static Reachability offline(std::string_view reason, const base::Clock& clock,
                                base::Clock::TimePoint retry_at);

    friend bool operator==(const Reachability&, const Reachability&) = default;
};

using SharedReachability = std::shared_ptr<base::PoisonMutex<Reachability>>;

// {"state":"connecting"}, {"state":"online","host_id":"123 456 789"} or
// {"state":"offline","reason":"…","retry_in_ms":12215}, the wait counted from now.
std::string reachability_json(const Reachability& r);

// The tray's words: "Tarno Host — Online", "Tarno Host — Connecting…" or
// "Tarno Host — Offline: <reason>".
std::string reachability_tray_text(const Reachability& r);

// Stores `r` in the host state, then emits "tarno://reachability" with its JSON and words the
// tray; calls from several threads reach the page and the tray in the order they stored.
void set_reachability(AppHandle& app, Reachability r);

} // namespace tarno::core
