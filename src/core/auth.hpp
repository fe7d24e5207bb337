#pragma once
// The authentication decision for a client's first "auth" message: its pin, or the
// session password with at most 5 wrong tries per client fingerprint in a fixed
// 60-second window, then a trust prompt. A host-wide bound on wrong passwords holds back
// clients that make a new certificate for every try.

#include "base/channel.hpp"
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
#include <vector>

namespace tarno::core {

inline constexpr auto kFailureWindow = std::chrono::seconds(60);
inline constexpr std::uint32_t kMaxWrongPasswords = 5;
// Wrong passwords from all clients together in one fixed window; beyond it every attempt on
// the password path is refused with "rate_limited" until the window has expired.
inline constexpr std::uint32_t kHostMaxWrongPasswords = 30;
inline constexpr auto kHostFailureWindow = std::chrono::seconds(60);

struct FailureWindow {
    base::Clock::TimePoint start;
    std::uint32_t count = 0;
};

struct HostFailureBound {
    std::uint32_t max_wrong = kHostMaxWrongPasswords;
    base::Clock::Duration window = kHostFailureWindow;
};

// Passwords being verified outside the lock: each may still count as a wrong one.
struct PendingChecks {
    std::unordered_map<std::string, std::uint32_t> per_client; // by hex_lower, never 0
    std::uint32_t total = 0;
    // Attempts that wait for a check to end before they can be decided.
    std::vector<base::OneshotSender<bool>> waiting;
};

struct AuthState {
    std::string session_hash; // PHC text of the current session password
    // Keyed by hex_lower of the client fingerprint.
    std::unordered_map<std::string, FailureWindow> failures;
    HostFailureBound host_bound{};
    std::optional<FailureWindow> host_failures{}; // wrong passwords of all clients
    PendingChecks pending{};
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
// Call with the AuthState lock held; never fails. It verifies a password inline: with checks
// in flight outside the lock (see below) that could change this decision, it refuses with
// "rate_limited" rather than wait under the lock.
AuthOutcome authenticate_client(AuthState& state, const protocol::AuthMessage& message,
                                const std::optional<protocol::CertFingerprint>& peer_fingerprint,
                                TrustStore& store, const base::Clock& clock = base::steady_clock());

// The same decision in two halves, so that the password is verified without the lock. The
// first half, under the lock, decides everything up to the password check and takes a place
// among the pending checks; the second, under the lock again, counts the check's result.
struct PasswordCheck {
    std::string key; // hex_lower of the fingerprint
    protocol::CertFingerprint fingerprint;
    std::string device_name;
    std::string candidate;
    std::string session_hash; // the hash in force when the attempt was decided
};
// Checks in flight could still fill the client's or the host's window: decide the attempt
// again once one of them has ended (wait_for_pending_check).
struct MustWait {};
using AuthStep = std::variant<AuthOutcome, PasswordCheck, MustWait>;

AuthStep begin_authentication(AuthState& state, const protocol::AuthMessage& message,
                              const std::optional<protocol::CertFingerprint>& peer_fingerprint,
                              TrustStore& store, const base::Clock& clock = base::steady_clock());
// `verified` is verify_password's result for the check; an error counts as a wrong password.
AuthOutcome finish_authentication(AuthState& state, const PasswordCheck& check,
                                  const base::Result<bool>& verified,
                                  const base::Clock& clock = base::steady_clock());
// A check whose result will never be counted (its attempt went away) gives its place back.
void abandon_authentication(AuthState& state, const PasswordCheck& check);
// Gets a value when the next pending check ends (or is abandoned).
base::OneshotReceiver<bool> wait_for_pending_check(AuthState& state);

// Pins the client after a "trust" answer. Call with the AuthState lock held.
AuthOutcome pin_trusted(AuthState& state, TrustStore& store,
                        const protocol::CertFingerprint& fingerprint, std::string device_name);

// Wall-clock whole seconds since 1970, 0 before it.
std::uint64_t unix_seconds_now();

} // namespace tarno::core
