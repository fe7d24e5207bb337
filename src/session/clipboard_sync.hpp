#pragma once
// Clipboard exchange of a session with the clipboard right: "clip" messages go through
// `clipboard_requests` to a worker thread, the only code that touches the local clipboard for
// the session; the text it reports goes through `clipboard_out` to the client.

#include <chrono>
#include <memory>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "media/clipboard.hpp"
#include "protocol/clip_message.hpp"
#include "session/send_text.hpp"
#include "transport/data_channel.hpp"

namespace tarno::session {

// How often the worker reads the local clipboard to find changes.
inline constexpr std::chrono::milliseconds kClipboardPollPeriod{500};

// Decodes each message (text or binary alike) and puts it on `requests`. An undecodable one
// is logged and dropped; once the worker has gone, messages are dropped silently.
transport::DataChannel::Handler
on_clip_message(base::UnboundedSender<protocol::ClipMessage> requests);

// The body of the session's clipboard thread: applies the client's texts, answers its
// requests and forwards changes of the local text. Never waits on `requests`; ends when it is
// closed and drained, or when a change finds `out` closed.
void clipboard_worker(std::shared_ptr<media::Clipboard> clipboard,
                      base::UnboundedReceiver<protocol::ClipMessage> requests,
                      base::UnboundedSender<protocol::ClipMessage> out,
                      std::chrono::milliseconds poll_period = kClipboardPollPeriod);

// Runs clipboard_worker on a new unnamed thread with a 2 MiB stack, detached at once.
base::Status start_clipboard_worker(std::shared_ptr<media::Clipboard> clipboard,
                                    base::UnboundedReceiver<protocol::ClipMessage> requests,
                                    base::UnboundedSender<protocol::ClipMessage> out);

// Sends each message of `out` as one text message through `send`, in order; ends when `out`
// is closed and drained. A refused send is logged and the next message goes on.
base::Task<void> clip_out_task(SendText send, base::UnboundedReceiver<protocol::ClipMessage> out);

} // namespace tarno::session
