#pragma once
// The authentication decision for a client's first "auth" message: its pin, or the
// session password with at most 5 wrong tries per client fingerprint in a fixed
// 60-second window, then a trust prompt.

#include "base/clock.hpp"
#include "base/error.hpp"
#include "core/trust_store.hpp"
#include "protocol/auth_message.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

namespace tarno::core {

inline constexpr auto kFailureWindow = std::chrono::seconds(60);
inline constexpr std::uint32_t kMaxWrongPasswords = 5;

struct FailureWindow {
    base::Clock::TimePoint start;
    std::uint32_t count = 0;
};

struct AuthState {
    std::string session_hash; // PHC text of the current session password
    // Keyed by hex_lower of the client fingerprint.
    std::unordered_map<std::string, FailureWindow> failures;
};

struct AuthOutcome {
    struct Accepted {
        bool unattended = false;
        protocol::Permissions permissions;
        friend bool operator==(const Accepted&, const Accepted&) = default;
    };
    struct NeedsPrompt {
        std::string device_name;
        protocol::CertFingerprint fingerprint;
        friend bool operator==(const NeedsPrompt&, const NeedsPrompt&) = default;
    };
    struct Rejected {
        protocol::RejectReason reason;
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };
    struct Failed {
        base::Error error;
    };
    std::variant<Accepted, NeedsPrompt, Rejected, Failed> value;
};

// What a client admitted through a prompt may do: everything but unattended.
inline constexpr protocol::Permissions kPromptedPermissions{true, true, true, true, true, false};

// Decides one first message. `peer_fingerprint` is the fingerprint of the client's DTLS
// certificate in this session; the stated fingerprint must equal it on both paths.
// Call with the AuthState lock held; never fails.
AuthOutcome authenticate_client(AuthState& state, const protocol::AuthMessage& message,
                                const std::optional<protocol::CertFingerprint>& peer_fingerprint,
                                TrustStore& store, const base::Clock& clock = base::steady_clock());

// Pins the client after a "trust" answer. Call with the AuthState lock held.
AuthOutcome pin_trusted(AuthState& state, TrustStore& store,
                        const protocol::CertFingerprint& fingerprint, std::string device_name);

// Wall-clock whole seconds since 1970, 0 before it.
std::uint64_t unix_seconds_now();

} // namespace tarno::core
