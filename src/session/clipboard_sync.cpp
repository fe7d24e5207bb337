#include "session/clipboard_sync.hpp"

#include <pthread.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "session/serve_loop.hpp"

namespace tarno::session {
namespace {

using protocol::ClipMessage;
using Requests = base::UnboundedReceiver<ClipMessage>;
using Out = base::UnboundedSender<ClipMessage>;

constexpr std::size_t kWorkerStack = 2 * 1024 * 1024;

// The work item of one "clip" message, with its own copy of the sender.
base::Task<void> clip_in_handler(std::vector<std::uint8_t> payload,
                                 base::UnboundedSender<ClipMessage> requests) {
    auto decoded = protocol::decode_clip_message(
        std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    if (!decoded) {
        log::warn(kHostTarget, "undecodable ClipMessage",
                  {log::field("error", decoded.error().display())});
        co_return;
    }
    (void)requests.send(std::move(decoded).value()); // the worker has ended: dropped
    co_return;
}

struct WorkerArgs {
    std::shared_ptr<media::Clipboard> clipboard;
    Requests requests;
    Out out;
};

void* worker_main(void* arg) {
    std::unique_ptr<WorkerArgs> args(static_cast<WorkerArgs*>(arg));
    clipboard_worker(std::move(args->clipboard), std::move(args->requests), std::move(args->out));
    return nullptr;
}

} // namespace

transport::DataChannel::Handler on_clip_message(base::UnboundedSender<ClipMessage> requests) {
    return [requests = std::move(requests)](transport::ChannelMessage message) {
        return clip_in_handler(std::move(message.data), requests);
    };
}

void clipboard_worker(std::shared_ptr<media::Clipboard> clipboard, Requests requests, Out out,
                      std::chrono::milliseconds poll_period) {
    std::optional<std::string> last_text;
    if (auto text = clipboard->read_text())
        last_text = std::move(text).value(); // known, not sent
    for (;;) {
        // Everything queued is applied before the next poll.
        for (;;) {
            auto next = requests.poll();
            if (!next)
                break; // empty
            if (!*next)
                return; // closed and drained
            auto& message = **next;
            if (auto* text = std::get_if<ClipMessage::Text>(&message.value)) {
                if (auto written = clipboard->write_text(text->text); written) {
                    last_text = std::move(text->text);
                } else {
                    log::warn(kHostTarget, "clipboard set_text failed",
                              {log::field("error", written.error().display())});
                }
            } else if (std::holds_alternative<ClipMessage::Request>(message.value)) {
                // The reply leaves last_text alone; a closed `out` drops it.
                if (auto current = clipboard->read_text())
                    (void)out.send(ClipMessage{ClipMessage::Text{std::move(current).value()}});
            }
            // image_png: neither applied nor answered.
        }
        if (auto current = clipboard->read_text(); current && current.value() != last_text) {
            last_text = current.value();
            if (!out.send(ClipMessage{ClipMessage::Text{std::move(current).value()}}))
                return; // nobody sends to the client any more
        }
        std::this_thread::sleep_for(poll_period);
    }
}

base::Status start_clipboard_worker(std::shared_ptr<media::Clipboard> clipboard, Requests requests,
                                    Out out) {
    pthread_attr_t attr;
    if (int err = ::pthread_attr_init(&attr); err != 0)
        return base::Error::from_errno(err).context("start clipboard worker");
    ::pthread_attr_setstacksize(&attr, kWorkerStack);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto args = std::make_unique<WorkerArgs>(
        WorkerArgs{std::move(clipboard), std::move(requests), std::move(out)});
    pthread_t thread;
    const int err = ::pthread_create(&thread, &attr, &worker_main, args.get());
    ::pthread_attr_destroy(&attr);
    if (err != 0)
        return base::Error::from_errno(err).context("start clipboard worker");
    args.release(); // the thread's now
    return {};
}

base::Task<void> clip_out_task(SendText send, base::UnboundedReceiver<ClipMessage> out) {
    while (auto message = co_await out.recv()) {
        // Encoding cannot fail: there is no "serialize ClipMessage" case.
        // A refused send loses that message only; the next one may go through.
        if (auto sent = send(protocol::encode_clip_message(*message)); !sent)
            log::warn(kHostTarget, "clip send failed",
                      {log::field("error", sent.error().display())});
    }
}

} // namespace tarno::session
