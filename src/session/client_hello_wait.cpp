#include "session/client_hello_wait.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/select.hpp"
#include "base/timeout.hpp"
#include "session/auth_handshake.hpp"

namespace tarno::session {

namespace {

using protocol::ServerMessage;

base::Task<base::Result<std::vector<std::uint8_t>>>
until_first_message(transport::HostSession& session, transport::SessionSignaling& signaling) {
    // Stand in for a source that has ended, so that it no longer wins every wait.
    auto [idle_lost_tx, idle_lost] = base::unbounded_channel<std::string>();
    auto [idle_signaling_tx, idle_signaling] = base::unbounded_channel<ServerMessage>();
    bool lost_open = true;
    bool signaling_open = true;
    for (;;) {
        auto& lost = lost_open ? session.lost() : idle_lost;
        auto& routed = signaling_open ? signaling.incoming() : idle_signaling;
        auto next = co_await base::select(session.auth_inbox(), lost, routed);
        if (next.index() == 0) {
            auto& message = std::get<0>(next);
            if (!message)
                co_return base::Error("auth channel closed before ClientHello");
            co_return std::move(message->data);
        }
        if (next.index() == 1) {
            auto& reason = std::get<1>(next);
            if (!reason) {
                lost_open = false;
                continue;
            }
            co_return base::Error(
                fmt::format("peer connection lost before ClientHello: {}", *reason));
        }
        auto& message = std::get<2>(next);
        if (!message) {
            // The route went: as before, the 15 s decide.
            signaling_open = false;
            continue;
        }
        if (auto* ice = std::get_if<ServerMessage::Ice>(&message->value)) {
            auto add = transport::add_remote_ice(session, ice->candidate);
            auto added = co_await std::move(add);
            if (!added)
                log::warn(kHostTarget, "add_remote_ice",
                          {log::field("error", added.error().display())});
        } else if (std::holds_alternative<ServerMessage::Bye>(message->value)) {
            co_return base::Error("peer said Bye before ClientHello");
        } else {
            log::debug(kHostTarget, "ignored", [&] {
                return log::Field{"other", protocol::debug_form(*message)};
            });
        }
    }
}

} // namespace

base::Task<base::Result<std::vector<std::uint8_t>>>
first_auth_message(transport::HostSession& session, transport::SessionSignaling& signaling,
                   base::Clock& clock) {
    auto first =
        co_await base::timeout(clock, kClientHelloLimit, until_first_message(session, signaling));
    if (!first)
        co_return std::move(first).error().context("ClientHello timed out");
    co_return std::move(*first);
}

void drop_later_auth_messages(transport::HostSession& session, transport::DataChannel& auth) {
    auth.set_message_handler([](transport::ChannelMessage message) -> base::Task<void> {
        log::debug(kHostTarget, "ignoring auth message after ClientHello",
                   {log::field("bytes", message.data.size())});
        co_return;
    });
    // The inbox lost its sender with the new handler: what it still holds comes out now.
    while (auto message = session.auth_inbox().try_recv())
        log::debug(kHostTarget, "ignoring auth message after ClientHello",
                   {log::field("bytes", message->data.size())});
}

} // namespace tarno::session
