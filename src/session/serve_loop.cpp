#include "session/serve_loop.hpp"

#include <optional>
#include <span>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "base/clock.hpp"
#include "base/heap.hpp"
#include "base/log.hpp"
#include "base/text_forms.hpp"
#include "base/timeout.hpp"
#include "core/reachability.hpp"

namespace tarno::session {

using protocol::ServerMessage;

namespace {
// The whole chain on one line, outermost first: "establish host session: media 1 has …".
std::string error_chain(const base::Error& error) {
    std::string out;
    for (const auto& phrase : error.chain())
        out.append(out.empty() ? "" : ": ").append(phrase);
    return out;
}
} // namespace

base::Task<void> session_task(SessionContext context, SessionRunner run_session) {
    auto result = co_await run_session(std::move(context));
    if (result.ok()) {
        log::info(kHostTarget, "session ended");
    } else {
        // The outermost phrase alone says nothing of why: the chain goes with it.
        log::warn(kHostTarget, "session failed",
                  {{"error", result.error().display()}, {"chain", error_chain(result.error())}});
    }
    // What the session held is freed by now, but for what its threads free as they wind down.
    base::release_free_heap();
    auto executor = co_await boost::asio::this_coro::executor;
    (void)base::spawn(executor, []() -> base::Task<void> {
        co_await base::sleep(kLateHeapRelease);
        base::release_free_heap();
    }());
}

namespace {

// What registering needs of the identity; the signer keeps its own copy.
transport::HostKeys host_keys(const core::Identity& identity) {
    return transport::HostKeys{protocol::CertFingerprint{identity.fingerprint}, identity.public_key,
                               [identity](std::span<const std::uint8_t> message) {
                                   return core::sign_challenge(identity, message);
                               }};
}

// Steps 1 and 2 of a connection, under one time limit.
base::Task<base::Result<transport::SignalingClient>>
dial_and_register(std::string url, core::Identity identity, std::uint32_t host_id) {
    auto connected = co_await transport::connect_signaling(url);
    if (!connected.ok())
        co_return std::move(connected).error();
    transport::SignalingClient client = std::move(connected).value();
    if (auto registered =
            co_await transport::register_with_signaling(client, host_keys(identity), host_id);
        !registered.ok())
        co_return std::move(registered).error().context("register with signaling");
    co_return std::move(client);
}

} // namespace

base::Task<base::Status> serve_loop(core::AppHandlePtr app, std::string url,
                                    SessionRunner run_session, ServeLoopOptions options) {
    const std::shared_ptr<core::HostState> state = app->host_state();
    const std::uint32_t host_id = state->host_id;
    const core::Identity identity = state->identity;
    const core::SharedAuthState auth = state->auth;
    const core::TrustStorePtr trust = state->trust;
    const std::shared_ptr<core::PromptRegistry> prompts = state->prompts;

    core::set_reachability(*app, core::Reachability::connecting());
    log::info(kHostTarget, "dialing signaling",
              {{"host_id", base::format_triplet(host_id)}, {"signaling", url}});
    auto registered = co_await base::timeout(*options.clock, kRegistrationLimit,
                                             dial_and_register(url, identity, host_id));
    if (!registered.ok())
        co_return base::Error(std::string(kRegistrationTimedOut))
            .explained("the signaling server did not answer");
    if (!registered->ok())
        co_return std::move(*registered).error();
    transport::SignalingClient client = std::move(*registered).value();
    // `registered` came with our own id: the one the server now answers lookups for.
    core::set_reachability(*app, core::Reachability::online(host_id));
    if (options.on_registered)
        options.on_registered();
    log::info(kHostTarget, "registered; fetching ICE servers");

    const std::vector<transport::IceServer> ice_servers =
        co_await transport::fetch_ice_servers(client);
    log::info(kHostTarget, "ICE servers ready; waiting for sessions",
              {log::field("server_count", ice_servers.size())});

    const auto executor = co_await boost::asio::this_coro::executor;
    SetupGate setup_gate;
    for (;;) {
        auto message = co_await client.recv();
        if (!message)
            co_return base::Error("signaling closed").explained(client.end_words());
        auto* offer = std::get_if<ServerMessage::Offer>(&message->value);
        if (offer == nullptr) {
            log::debug(kHostTarget, "ignoring on main stream while awaiting offer", [&] {
                return log::Field{"other", protocol::debug_form(*message)};
            });
            continue;
        }
        auto slot = setup_gate.enter();
        if (!slot) {
            log::warn(kHostTarget, "too many sessions setting up — turning offer away",
                      {{"session", offer->session.value}, log::field("limit", setup_gate.limit())});
            (void)client.send(
                protocol::ClientMessage{protocol::ClientMessage::Bye{offer->session}});
            continue;
        }
        log::info(kHostTarget, "accepting offer", {{"session", offer->session.value}});
        // The route exists before the session starts; routed messages that came earlier went
        // to the main stream and are dropped above.
        transport::SessionSignaling signaling = client.open_session(std::move(offer->session));
        SessionContext context{
            app,     std::move(signaling), std::move(offer->sdp), ice_servers, auth, trust,
            prompts, std::move(*slot)};
        // Detached: the loop never waits for a session and never cancels one.
        (void)base::spawn(executor, session_task(std::move(context), run_session));
    }
}

} // namespace tarno::session
