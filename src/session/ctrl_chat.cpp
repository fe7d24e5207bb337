#include "session/ctrl_chat.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "session/serve_loop.hpp"

namespace tarno::session {
namespace {

using protocol::CtrlMessage;
using InputSender = base::UnboundedSender<CtrlMessage>;

constexpr std::string_view kReplacement = "\xef\xbf\xbd"; // U+FFFD
constexpr std::string_view kPongPrefix = "pong: ";

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The work item of one "ctrl" message. Its own copy of the sender keeps the queue open
// while it runs.
base::Task<void> ctrl_handler(transport::ChannelMessage message, std::optional<InputSender> input) {
    auto decoded = protocol::decode_ctrl_message(as_text(message.data));
    if (!decoded) {
        log::warn(kHostTarget, "undecodable ctrl message",
                  {log::field("error", decoded.error().display())});
        co_return;
    }
    if (!input)
        co_return; // no control for this session
    if (!input->send(std::move(decoded).value()))
        log::debug(kHostTarget, "input injector channel closed");
    co_return;
}

base::Task<void> chat_handler(transport::ChannelMessage message, SendText send) {
    std::string text = utf8_lossy(as_text(message.data));
    log::info(kHostTarget, "chat ← client", {log::Field{"text", text}});
    std::string reply;
    reply.reserve(kPongPrefix.size() + text.size());
    reply.append(kPongPrefix).append(text);
    if (auto sent = send(std::move(reply)); !sent)
        log::warn(kHostTarget, "chat send", {log::field("error", sent.error().display())});
    co_return;
}

} // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
            out.push_back(bytes[i]);
            ++i;
            continue;
        }
        const base::Utf8Step step = base::decode_utf8(bytes.substr(i));
        if (step.valid)
            out.append(bytes.substr(i, step.length));
        else
            out.append(kReplacement);
        i += step.length;
    }
    return out;
}

transport::DataChannel::Handler on_ctrl_message(std::optional<InputSender> input) {
    return [input = std::move(input)](transport::ChannelMessage message) {
        return ctrl_handler(std::move(message), input);
    };
}

transport::DataChannel::Handler on_chat_message(SendText send) {
    return [send = std::move(send)](transport::ChannelMessage message) {
        return chat_handler(std::move(message), send);
    };
}

std::optional<media::MonitorRect>
initial_input_target(const std::vector<media::Monitor>& monitors) {
    if (const media::Monitor* chosen = media::primary_or_first(monitors))
        return chosen->rect;
    return std::nullopt;
}

base::Task<void> input_dispatch_task(std::vector<media::Monitor> monitors,
                                     media::InputInjector injector,
                                     base::UnboundedReceiver<CtrlMessage> queue) {
    while (std::optional<CtrlMessage> message = co_await queue.recv()) {
        if (const auto* select = std::get_if<CtrlMessage::SelectMonitor>(&message->value)) {
            // The monitor's own place on the desktop: a monitor right of or below the first
            // one does not start at the origin. An unknown index keeps the target.
            if (const media::Monitor* m = media::find_monitor(monitors, select->index))
                injector.monitor = m->rect;
        }
        if (auto status = injector.handle(*message); !status)
            log::warn(kHostTarget, "input dispatch failed",
                      {log::field("error", status.error().display())});
    }
}

} // namespace tarno::session
