#include "session/auth_handshake.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/timeout.hpp"
#include "core/auth.hpp"
#include "core/auth_async.hpp"
#include "core/prompts.hpp"
#include "session/client_hello_wait.hpp"

namespace tarno::session {

namespace {

using protocol::AuthMessage;

base::Status send_accepted(transport::DataChannel& reply, const GrantedRights& rights) {
    return send_auth_message(
        reply, AuthMessage{AuthMessage::Accepted{rights.unattended, rights.permissions}});
}

// A rejection goes out first; the handshake then fails with `failure` (or the send error).
base::Error reject(transport::DataChannel& reply, protocol::RejectReason reason,
                   base::Error failure) {
    auto sent = send_auth_message(reply, AuthMessage{AuthMessage::Rejected{reason}});
    if (!sent)
        return std::move(sent).error();
    return failure;
}

base::Error rejected_error(transport::DataChannel& reply, protocol::RejectReason reason) {
    return reject(reply, reason,
                  base::Error(fmt::format("auth rejected: {}", protocol::debug_name(reason))));
}

// What the person's answer to the prompt admits, or why the handshake fails.
base::Task<base::Result<GrantedRights>> prompt_and_decide(core::AuthOutcome::NeedsPrompt prompt,
                                                          transport::DataChannel& reply,
                                                          SessionContext& context,
                                                          base::Clock& clock) {
    auto result = co_await core::await_trust_decision(
        *context.app_handle, context.prompts, prompt.device_name, prompt.fingerprint, clock);
    switch (result) {
    case core::TrustPromptResult::trust: {
        core::AuthOutcome pinned{core::AuthOutcome::Failed{base::Error("")}};
        {
            auto guard = context.auth->lock();
            if (!guard)
                co_return base::Error("auth state poisoned");
            pinned = core::pin_trusted(**guard, *context.trust, prompt.fingerprint,
                                       std::move(prompt.device_name));
        }
        if (auto* failed = std::get_if<core::AuthOutcome::Failed>(&pinned.value))
            co_return std::move(failed->error).context("pin trusted client");
        auto* accepted = std::get_if<core::AuthOutcome::Accepted>(&pinned.value);
        if (!accepted)
            co_return base::Error("pin_trusted returned non-Accepted outcome");
        GrantedRights rights{accepted->unattended, accepted->permissions};
        TARNO_CO_CHECK(send_accepted(reply, rights));
        co_return rights;
    }
    case core::TrustPromptResult::onetime: {
        GrantedRights rights{false, core::kPromptedPermissions};
        TARNO_CO_CHECK(send_accepted(reply, rights));
        co_return rights;
    }
    case core::TrustPromptResult::deny:
    case core::TrustPromptResult::lost:
    case core::TrustPromptResult::timed_out:
        break;
    }
    co_return reject(reply, protocol::RejectReason::UserDeclined,
                     base::Error("trust prompt denied by user"));
}

} // namespace

base::Status send_auth_message(transport::DataChannel& channel, AuthMessage message) {
    return channel.send_text(protocol::encode_auth_message(message));
}

base::Task<base::Result<GrantedRights>> auth_handshake(transport::HostSession& session,
                                                       transport::DataChannel reply,
                                                       SessionContext& context,
                                                       base::Clock& clock) {
    auto first_task = first_auth_message(session, context.session_signaling, clock);
    TARNO_CO_TRY(const auto bytes, co_await std::move(first_task));
    drop_later_auth_messages(session, reply);
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto decoded = protocol::decode_auth_message(text);
    if (!decoded)
        co_return std::move(decoded).error().context("decode ClientHello");

    const auto peer_fingerprint = session.remote_fingerprint();
    auto decided = co_await core::authenticate_off_workers(*context.auth, std::move(*decoded),
                                                           peer_fingerprint, *context.trust);
    if (!decided)
        co_return base::Error("auth state poisoned");
    core::AuthOutcome outcome = std::move(*decided);

    if (auto* accepted = std::get_if<core::AuthOutcome::Accepted>(&outcome.value)) {
        GrantedRights rights{accepted->unattended, accepted->permissions};
        TARNO_CO_CHECK(send_accepted(reply, rights));
        co_return rights;
    }
    if (auto* rejected = std::get_if<core::AuthOutcome::Rejected>(&outcome.value))
        co_return rejected_error(reply, rejected->reason);
    if (auto* prompt = std::get_if<core::AuthOutcome::NeedsPrompt>(&outcome.value)) {
        auto decided = co_await prompt_and_decide(std::move(*prompt), reply, context, clock);
        co_return decided;
    }
    co_return std::move(std::get<core::AuthOutcome::Failed>(outcome.value).error);
}

} // namespace tarno::session
