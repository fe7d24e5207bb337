#pragma once
// The "ctrl" and "chat" channels of an authenticated session, whatever its rights: control
// messages go to the session's input queue (when it has one), chat messages are answered
// with "pong: ". The input dispatch task drains the queue into the injector.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/task.hpp"
#include "media/input.hpp"
#include "media/monitors.hpp"
#include "protocol/ctrl_message.hpp"
#include "session/send_text.hpp"
#include "transport/data_channel.hpp"

namespace tarno::session {

// Decodes each message (text or binary alike) and queues it for input; without a queue a
// decoded message is dropped, which is how a session without control works.
transport::DataChannel::Handler
on_ctrl_message(std::optional<base::UnboundedSender<protocol::CtrlMessage>> input);

// Logs each message and answers it through `send` with "pong: " and its text.
transport::DataChannel::Handler on_chat_message(SendText send);

// Applies the queued messages in order; `select_monitor` moves the target to the listed
// monitor's rectangle on the desktop. Ends when the queue closes, releasing the injector
// and with it the keys it still holds.
base::Task<void> input_dispatch_task(std::vector<media::Monitor> monitors,
                                     media::InputInjector injector,
                                     base::UnboundedReceiver<protocol::CtrlMessage> queue);

// The first target of input: the primary monitor, else the first listed; none without
// monitors.
std::optional<media::MonitorRect> initial_input_target(const std::vector<media::Monitor>& monitors);

// The bytes as UTF-8 text, each invalid sequence (its longest valid prefix, or one byte)
// replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

} // namespace tarno::session
