#include "core/auth.hpp"

#include "base/text_forms.hpp"
#include "core/password.hpp"

namespace tarno::core {

namespace {

using protocol::RejectReason;

AuthOutcome rejected(RejectReason reason) { return {AuthOutcome::Rejected{reason}}; }

bool expired(const FailureWindow& w, base::Clock::TimePoint now) {
    // "More than 60 s": at exactly 60 s the window is still open.
    return now > w.start && now - w.start > kFailureWindow;
}

} // namespace

std::uint64_t unix_seconds_now() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

AuthOutcome authenticate_client(AuthState& state, const protocol::AuthMessage& message,
                                const std::optional<protocol::CertFingerprint>& peer_fingerprint,
                                TrustStore& store, const base::Clock& clock) {
    const auto* hello = std::get_if<protocol::AuthMessage::ClientHello>(&message.value);
    if (!hello) return rejected(RejectReason::BadPassword);

    const protocol::CertFingerprint& stated = hello->client_cert_fingerprint;
    const bool bound = peer_fingerprint && *peer_fingerprint == stated;

    if (bound) {
        // A store or decoding error counts as no record.
        auto record = get_pinned(store, stated);
        if (record.ok() && record->has_value() && !(*record)->revoked) {
            const auto& p = (*record)->permissions;
            return {AuthOutcome::Accepted{p.unattended, p}};
        }
    } else {
        // A client must hold the certificate it names: otherwise it could dodge the
        // failure window with a new fingerprint per try, and get a foreign one pinned.
        return rejected(RejectReason::BadPassword);
    }

    const std::string key = base::hex_lower(stated.bytes);
    if (auto it = state.failures.find(key); it != state.failures.end()) {
        if (expired(it->second, clock.now()))
            state.failures.erase(it);
        else if (it->second.count >= kMaxWrongPasswords)
            return rejected(RejectReason::RateLimited);
    }

    if (!hello->password_hash) return rejected(RejectReason::BadPassword);

    auto verified = verify_password(*hello->password_hash, state.session_hash);
    if (verified.ok() && *verified) {
        state.failures.erase(key);
        return {AuthOutcome::NeedsPrompt{hello->client_device_name, stated}};
    }

    const auto now = clock.now();
    auto [it, inserted] = state.failures.try_emplace(key, FailureWindow{now, 0});
    if (!inserted && expired(it->second, now)) it->second = FailureWindow{now, 0};
    ++it->second.count;
    return rejected(RejectReason::BadPassword);
}

AuthOutcome pin_trusted(AuthState& state, TrustStore& store,
                        const protocol::CertFingerprint& fingerprint, std::string device_name) {
    protocol::PinnedClient record;
    record.fingerprint = fingerprint;
    record.device_name = std::move(device_name);
    record.permissions = kPromptedPermissions;
    record.first_seen_unix = record.last_seen_unix = unix_seconds_now();
    record.revoked = false;
    if (auto st = put_pinned(store, fingerprint, record); !st.ok())
        return {AuthOutcome::Failed{std::move(st).error()}};
    state.failures.erase(base::hex_lower(fingerprint.bytes));
    return {AuthOutcome::Accepted{false, kPromptedPermissions}};
}

} // namespace tarno::core
