#include "core/auth.hpp"

#include "base/text_forms.hpp"
#include "core/password.hpp"

#include <utility>

namespace tarno::core {

namespace {

using protocol::RejectReason;

// Past this many entries, a new one first sweeps out those whose window has expired (each
// new certificate leaves one behind that nobody looks at again).
constexpr std::size_t kSweepAbove = 64;

AuthOutcome rejected(RejectReason reason) {
    return {AuthOutcome::Rejected{reason}};
}

bool expired(const FailureWindow& w, base::Clock::TimePoint now,
             base::Clock::Duration window = kFailureWindow) {
    // "More than 60 s": at exactly 60 s the window is still open.
    return now > w.start && now - w.start > window;
}

} // namespace

std::uint64_t unix_seconds_now() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

AuthStep begin_authentication(AuthState& state, const protocol::AuthMessage& message,
                              const std::optional<protocol::CertFingerprint>& peer_fingerprint,
                              TrustStore& store, const base::Clock& clock) {
    const auto* hello = std::get_if<protocol::AuthMessage::ClientHello>(&message.value);
    if (!hello)
        return rejected(RejectReason::BadPassword);

    const protocol::CertFingerprint& stated = hello->client_cert_fingerprint;
    const bool bound = peer_fingerprint && *peer_fingerprint == stated;

    if (bound) {
        // A store or decoding error counts as no record.
        auto record = get_pinned(store, stated);
        if (record.ok() && record->has_value() && !(*record)->revoked) {
            const auto& p = (*record)->permissions;
            return AuthOutcome{AuthOutcome::Accepted{p.unattended, p}};
        }
    } else {
        // A client must hold the certificate it names: otherwise it could dodge the
        // failure window with a new fingerprint per try, and get a foreign one pinned.
        return rejected(RejectReason::BadPassword);
    }

    std::string key = base::hex_lower(stated.bytes);
    std::uint32_t counted = 0;
    if (auto it = state.failures.find(key); it != state.failures.end()) {
        if (expired(it->second, clock.now()))
            state.failures.erase(it);
        else if (it->second.count >= kMaxWrongPasswords)
            return rejected(RejectReason::RateLimited);
        else
            counted = it->second.count;
    }
    std::uint32_t host_counted = 0;
    if (state.host_failures) {
        if (expired(*state.host_failures, clock.now(), state.host_bound.window))
            state.host_failures.reset();
        else if (state.host_failures->count >= state.host_bound.max_wrong)
            return rejected(RejectReason::RateLimited);
        else
            host_counted = state.host_failures->count;
    }

    if (!hello->password_hash)
        return rejected(RejectReason::BadPassword);

    // Each check in flight may yet count as wrong: only while all of them together cannot
    // fill a window is this one checked alongside them; otherwise their results decide it.
    auto& pending = state.pending;
    const auto mine = pending.per_client.find(key);
    const std::uint32_t in_flight = mine == pending.per_client.end() ? 0 : mine->second;
    if (counted + in_flight >= kMaxWrongPasswords ||
        host_counted + pending.total >= state.host_bound.max_wrong)
        return MustWait{};
    ++pending.per_client[key];
    ++pending.total;
    return PasswordCheck{std::move(key), stated, hello->client_device_name, *hello->password_hash,
                         state.session_hash};
}

void abandon_authentication(AuthState& state, const PasswordCheck& check) {
    auto& pending = state.pending;
    if (auto it = pending.per_client.find(check.key); it != pending.per_client.end())
        if (--it->second == 0)
            pending.per_client.erase(it);
    if (pending.total > 0)
        --pending.total;
    for (auto& waiter : std::exchange(pending.waiting, {}))
        waiter.send(true);
}

AuthOutcome finish_authentication(AuthState& state, const PasswordCheck& check,
                                  const base::Result<bool>& verified, const base::Clock& clock) {
    abandon_authentication(state, check); // counted below, no longer pending
    if (verified.ok() && *verified) {
        state.failures.erase(check.key);
        return {AuthOutcome::NeedsPrompt{check.device_name, check.fingerprint}};
    }

    const auto now = clock.now();
    if (state.failures.size() >= kSweepAbove && !state.failures.contains(check.key))
        std::erase_if(state.failures,
                      [&](const auto& entry) { return expired(entry.second, now); });
    auto [it, inserted] = state.failures.try_emplace(check.key, FailureWindow{now, 0});
    if (!inserted && expired(it->second, now))
        it->second = FailureWindow{now, 0};
    ++it->second.count;
    if (!state.host_failures || expired(*state.host_failures, now, state.host_bound.window))
        state.host_failures = FailureWindow{now, 0};
    ++state.host_failures->count;
    return rejected(RejectReason::BadPassword);
}

base::OneshotReceiver<bool> wait_for_pending_check(AuthState& state) {
    auto [sender, receiver] = base::oneshot<bool>();
    state.pending.waiting.push_back(std::move(sender));
    return std::move(receiver);
}

AuthOutcome authenticate_client(AuthState& state, const protocol::AuthMessage& message,
                                const std::optional<protocol::CertFingerprint>& peer_fingerprint,
                                TrustStore& store, const base::Clock& clock) {
    auto step = begin_authentication(state, message, peer_fingerprint, store, clock);
    if (auto* outcome = std::get_if<AuthOutcome>(&step))
        return std::move(*outcome);
    if (std::holds_alternative<MustWait>(step))
        return rejected(RejectReason::RateLimited); // cannot wait while holding the lock
    auto& check = std::get<PasswordCheck>(step);
    return finish_authentication(state, check, verify_password(check.candidate, check.session_hash),
                                 clock);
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
