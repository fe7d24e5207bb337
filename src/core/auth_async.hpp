#pragma once
// authenticate_client for a session task: the lock is held only for the bookkeeping before and
// after the password check, and the check runs on the password verifier's threads, so that no
// runtime worker waits for a lock or an Argon2id evaluation.

#include <optional>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/poison_mutex.hpp"
#include "base/task.hpp"
#include "core/auth.hpp"
#include "core/password_verifier.hpp"

namespace tarno::core {

// The decision of authenticate_client, or the lock's error when the lock is poisoned.
base::Task<base::Result<AuthOutcome>>
authenticate_off_workers(base::PoisonMutex<AuthState>& auth, protocol::AuthMessage message,
                         std::optional<protocol::CertFingerprint> peer_fingerprint,
                         TrustStore& store, PasswordVerifier& verifier = password_verifier(),
                         const base::Clock& clock = base::steady_clock());

} // namespace tarno::core
