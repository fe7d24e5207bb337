#include "transport/registration.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/timeout.hpp"
#include "protocol/base64.hpp"
#include "protocol/debug_text.hpp"

namespace tarno::transport {

namespace {

using protocol::ClientMessage;
using protocol::ServerMessage;

// The server's refusal, explained with its own reason (or, when it gave none, its code).
base::Error rejected(std::string_view what, const ServerMessage::Error& e) {
    std::string reason = e.message;
    if (reason.empty()) {
        reason = std::string(protocol::wire_name(e.code));
        std::replace(reason.begin(), reason.end(), '_', ' ');
    }
    return base::Error(fmt::format("{}: {} — {}", what, protocol::debug_name(e.code), e.message))
        .explained("the signaling server refused the registration: " + reason);
}

base::Error closed_before(const SignalingClient& client, std::string_view what) {
    return base::Error(fmt::format("signaling closed before {}", what))
        .explained(client.end_words());
}

void log_unexpected(std::string_view message, const ServerMessage& other) {
    log::debug(kSignalingTarget, message, [&] {
        return log::Field{"other", protocol::debug_form(other)};
    });
}

// The debug form of a list of texts: ["a", "b"].
std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += protocol::debug_quoted(items[i]);
    }
    out += "]";
    return out;
}

} // namespace

base::Task<base::Status> register_with_signaling(SignalingClient& client, const HostKeys& keys,
                                                 std::uint32_t host_id) {
    ClientMessage::Register announce;
    announce.host_id = protocol::HostId{host_id};
    announce.fingerprint = keys.fingerprint;
    announce.pubkey = keys.public_key;
    announce.version = protocol::ProtocolVersion{1, 0};
    if (auto sent = client.send(ClientMessage{std::move(announce)}); !sent.ok())
        co_return sent;

    std::string nonce;
    for (;;) {
        auto message = co_await client.recv();
        if (!message)
            co_return closed_before(client, "challenge");
        if (auto* e = std::get_if<ServerMessage::Error>(&message->value))
            co_return rejected("register rejected", *e);
        if (auto* c = std::get_if<ServerMessage::RegisterChallenge>(&message->value)) {
            nonce = std::move(c->nonce);
            break;
        }
        log_unexpected("unexpected message before challenge", *message);
    }

    auto bytes = protocol::base64_decode(nonce);
    if (!bytes.ok())
        co_return std::move(bytes)
            .error()
            .context("challenge nonce not base64")
            .explained("the signaling server sent a challenge the host cannot read");
    auto signature = keys.sign(*bytes);
    if (!signature.ok())
        co_return std::move(signature).error().explained("the host's key could not be used");
    ClientMessage::RegisterAnswer answer{protocol::base64_encode(*signature)};
    if (auto sent = client.send(ClientMessage{std::move(answer)}); !sent.ok())
        co_return sent;

    for (;;) {
        auto message = co_await client.recv();
        if (!message)
            co_return closed_before(client, "registered");
        if (auto* r = std::get_if<ServerMessage::Registered>(&message->value);
            r != nullptr && r->host_id.value == host_id)
            co_return base::Status{};
        if (auto* e = std::get_if<ServerMessage::Error>(&message->value))
            co_return rejected("register answer rejected", *e);
        log_unexpected("unexpected message before registered", *message);
    }
}

base::Task<std::vector<IceServer>> fetch_ice_servers(SignalingClient& client, base::Clock& clock) {
    std::vector<IceServer> servers{IceServer{{std::string(kDefaultStunUrl)}, {}, {}}};
    if (!client.send(ClientMessage{ClientMessage::TurnCreds{}}).ok())
        co_return servers; // the serve loop finds the main stream ended right after

    const auto deadline = clock.now() + kTurnCredsWait;
    std::optional<ServerMessage::TurnCreds> creds;
    bool timed_out = false;
    for (;;) {
        const auto now = clock.now();
        auto next = co_await base::timeout(
            clock, deadline > now ? deadline - now : base::Clock::Duration{}, client.recv());
        if (!next.ok()) {
            timed_out = true;
            break;
        }
        auto& message = *next;
        if (!message)
            break;
        if (auto* t = std::get_if<ServerMessage::TurnCreds>(&message->value)) {
            creds = std::move(*t);
            break;
        }
        log_unexpected("fetch_ice_servers: skipping non-TurnCreds message", *message);
    }

    if (creds && !creds->urls.empty()) {
        log::info(kSignalingTarget, "TURN servers configured",
                  {{"turn_urls", debug_list(creds->urls)}});
        servers.push_back(IceServer{std::move(creds->urls), std::move(creds->username),
                                    std::move(creds->credential)});
    } else if (timed_out) {
        log::warn(kSignalingTarget, "TurnCreds request timed out — using STUN only");
    } else {
        log::info(kSignalingTarget, "no TURN servers configured — using STUN only");
    }
    co_return servers;
}

} // namespace tarno::transport
