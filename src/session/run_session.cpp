#include "session/run_session.hpp"

#include <optional>
#include <vector>

#include "base/log.hpp"
#include "base/select.hpp"
#include "media/capture_source.hpp"
#include "media/clipboard.hpp"
#include "media/input.hpp"
#include "media/monitors.hpp"
#include "media/screen_stream.hpp"
#include "protocol/ctrl_message.hpp"
#include "session/auth_handshake.hpp"
#include "session/clipboard_sync.hpp"
#include "session/ctrl_chat.hpp"
#include "session/send_text.hpp"

namespace tarno::session {

namespace {

using protocol::ClientMessage;
using protocol::ServerMessage;

base::Task<void> send_monitor_list(transport::DataChannel ctrl) {
    auto source = media::make_capture_source();
    auto listed = co_await source->list_monitors();
    source.reset();
    if (!listed) {
        log::warn(kHostTarget, "enumerate monitors for MonitorList",
                  {log::field("error", listed.error().display())});
        co_return;
    }
    protocol::CtrlMessage message{protocol::CtrlMessage::MonitorList{std::move(*listed)}};
    if (auto sent = ctrl.send_text(protocol::encode_ctrl_message(message)); !sent)
        log::warn(kHostTarget, "send MonitorList to client",
                  {log::field("error", sent.error().display())});
}

// The sender of the session's input queue, or none when input cannot run.
std::optional<base::UnboundedSender<protocol::CtrlMessage>>
start_input_injection(base::Executor executor) {
    auto listed = media::list_monitors();
    if (!listed) {
        log::warn(kHostTarget, "enumerate monitors for input",
                  {log::field("error", listed.error().display())});
        return std::nullopt;
    }
    if (listed->empty()) {
        log::warn(kHostTarget, "no monitors detected — input injection disabled");
        return std::nullopt;
    }
    auto injector = media::InputInjector::open();
    if (!injector) {
        log::warn(kHostTarget, "construct input injector",
                  {log::field("error", injector.error().display())});
        return std::nullopt;
    }
    injector->monitor = initial_input_target(*listed);
    auto [tx, rx] = base::unbounded_channel<protocol::CtrlMessage>();
    (void)base::spawn(executor,
                      input_dispatch_task(std::move(*listed), std::move(*injector), std::move(rx)));
    return std::move(tx);
}

// The clip-out task's handle, or none when the worker could not start.
std::optional<base::JoinHandle<void>> start_clipboard_sync(base::Executor executor,
                                                           transport::DataChannel clip) {
    auto clipboard = media::platform_clipboard();
    if (!clipboard) {
        log::warn(kHostTarget, "clipboard unavailable — no clipboard exchange",
                  {log::field("error", clipboard.error().display())});
        return std::nullopt;
    }
    auto [requests_tx, requests_rx] = base::unbounded_channel<protocol::ClipMessage>();
    auto [out_tx, out_rx] = base::unbounded_channel<protocol::ClipMessage>();
    clip.set_message_handler(on_clip_message(std::move(requests_tx)));
    if (auto started = start_clipboard_worker(std::move(*clipboard), std::move(requests_rx),
                                              std::move(out_tx));
        !started) {
        log::warn(kHostTarget, "start clipboard worker",
                  {log::field("error", started.error().display())});
        return std::nullopt;
    }
    return base::spawn(executor, clip_out_task(send_on(clip), std::move(out_rx)));
}

// Relays candidates both ways until bye, the end of the routed queue, a failed forward, or
// the peer connection going away without a bye.
base::Task<void> relay_ice(transport::SessionSignaling& signaling,
                           transport::HostSession& session) {
    using Kind = transport::RelayStep::Kind;
    for (;;) {
        auto next = co_await session.relay_step(signaling);
        if (auto* reason = std::get_if<std::string>(&next)) {
            log::info(kHostTarget, "peer connection lost — closing",
                      {log::field("reason", *reason)});
            co_return;
        }
        auto& seen = std::get<transport::RelayStep>(next);
        switch (seen.kind) {
        case Kind::signaling_closed:
            log::warn(kHostTarget, "signaling closed");
            co_return;
        case Kind::bye:
            log::info(kHostTarget, "peer said Bye — closing");
            co_return;
        case Kind::remote_candidate:
            if (!seen.status)
                log::warn(kHostTarget, "add_remote_ice",
                          {log::field("error", seen.status.error().display())});
            break;
        case Kind::local_candidate:
            if (!seen.status) {
                log::warn(kHostTarget, "forward local ice",
                          {log::field("error", seen.status.error().display())});
                co_return;
            }
            break;
        case Kind::other:
            log::debug(kHostTarget, "ignored", [&] {
                return log::Field{"other", protocol::debug_form(*seen.message)};
            });
            break;
        }
    }
}

// Closes the peer connection and says bye; errors of either are only logged or dropped.
base::Task<void> end_session(transport::SessionSignaling& signaling, transport::HostSession session,
                             bool log_close_error) {
    const protocol::SessionId id{session.session()};
    auto close = transport::close_session(std::move(session));
    auto closed = co_await std::move(close);
    if (!closed && log_close_error)
        log::warn(kHostTarget, "session close", {log::field("error", closed.error().display())});
    (void)signaling.send(ClientMessage{ClientMessage::Bye{id}});
}

} // namespace

base::Task<base::Status> run_session(SessionContext context) {
    auto accept = transport::accept_session(context.session_signaling, context.offer_sdp,
                                            context.ice_servers);
    auto established = co_await std::move(accept);
    if (!established) {
        // The client hears at once that this offer went nowhere, instead of timing out.
        (void)context.session_signaling.send(
            ClientMessage{ClientMessage::Bye{context.session_signaling.session()}});
        co_return std::move(established).error().context("establish host session");
    }
    transport::HostSession session = std::move(*established);
    log::info(kHostTarget, "session established — 6 channels open",
              {log::field("session", session.session())});

    auto handshake = auth_handshake(session, session.channels().auth, context);
    auto granted = co_await std::move(handshake);
    context.setup_slot.release();
    if (!granted) {
        log::warn(kHostTarget, "auth handshake failed — dropping session",
                  {log::field("error", granted.error().display())});
        co_await end_session(context.session_signaling, std::move(session), false);
        co_return base::Status{};
    }
    const protocol::Permissions rights = granted->permissions;
    log::info(kHostTarget, "auth complete — wiring channels",
              {log::field("permissions", protocol::debug_form(rights))});

    const base::Executor executor = context.app_handle->executor();
    auto& channels = session.channels();
    co_await send_monitor_list(channels.ctrl);

    std::optional<base::JoinHandle<void>> video;
    if (rights.view && session.video_track()) {
        auto start = media::start_screen_stream(executor, media::make_capture_source(),
                                                session.video_track());
        auto started = co_await std::move(start);
        if (started)
            video.emplace(std::move(*started));
        else
            log::warn(kHostTarget, "video pipeline failed to start",
                      {log::field("error", started.error().display())});
    }

    std::optional<base::UnboundedSender<protocol::CtrlMessage>> input;
    if (rights.control)
        input = start_input_injection(executor);
    channels.ctrl.set_message_handler(on_ctrl_message(std::move(input)));
    channels.chat.set_message_handler(on_chat_message(send_on(channels.chat)));

    std::optional<base::JoinHandle<void>> clip_out;
    if (rights.clipboard)
        clip_out = start_clipboard_sync(executor, channels.clip);

    co_await relay_ice(context.session_signaling, session);

    co_await end_session(context.session_signaling, std::move(session), true);
    if (video)
        video->abort();
    if (clip_out)
        clip_out->abort();
    co_return base::Status{};
}

} // namespace tarno::session
