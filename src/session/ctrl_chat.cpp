#include "session/ctrl_chat.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <variant>

#include "base/log.hpp"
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

// The length of the longest prefix of `s` that begins a valid UTF-8 sequence, and whether
// that prefix is the whole sequence. The first byte is 0x80 or above.
std::pair<std::size_t, bool> utf8_prefix(std::string_view s) {
    const auto b0 = static_cast<std::uint8_t>(s[0]);
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xbf; // the range of the second byte
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3;
        if (b0 == 0xe0)
            lo = 0xa0; // overlong
        if (b0 == 0xed)
            hi = 0x9f; // surrogates
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4;
        if (b0 == 0xf0)
            lo = 0x90; // overlong
        if (b0 == 0xf4)
            hi = 0x8f; // above U+10FFFF
    } else {
        return {1, false};
    }
    std::size_t i = 1;
    for (; i < len && i < s.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(s[i]);
        const bool fits = i == 1 ? (b >= lo && b <= hi) : (b & 0xc0) == 0x80;
        if (!fits)
            return {i, false};
    }
    return {i, i == len};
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
        const auto [len, whole] = utf8_prefix(bytes.substr(i));
        if (whole)
            out.append(bytes.substr(i, len));
        else
            out.append(kReplacement);
        i += len;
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
