#pragma once
// Inside the peer session: the GStreamer objects behind the public handles. Only the transport's
// own sources include this.
//
// Threads: webrtcbin calls us on its own threads. Those callbacks only copy and post into
// queues of the runtime; they never wait for a task. Callbacks reach our state through weak
// references, so releasing a handle on our side never depends on webrtcbin's threads.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/channel.hpp"
#include "base/task.hpp"
#include "transport/data_channel.hpp"
#include "transport/h264_track.hpp"

namespace tarno::transport {

void ensure_gst_init();

// Connects a handler whose data is a heap weak_ptr, freed with the connection.
template <class T>
gulong connect_weak(gpointer instance, const char* signal, GCallback callback,
                    const std::shared_ptr<T>& target) {
    return g_signal_connect_data(
        instance, signal, callback, new std::weak_ptr<T>(target),
        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<T>*>(data); },
        GConnectFlags(0));
}

template <class T> std::shared_ptr<T> lock_weak(gpointer data) {
    return static_cast<std::weak_ptr<T>*>(data)->lock();
}

// The text of a string GLib hands over, freed; empty for none.
inline std::string take_gstring(gchar* text) {
    std::string s = text ? text : "";
    g_free(text);
    return s;
}

// Text messages as they arrived, NUL bytes and all: webrtcbin hands them on as C strings,
// which end at the first NUL. The SCTP decoder's pads fill this per stream; each channel's
// message handler takes its own in order.
class TextPayloads {
public:
    void push(int stream, std::vector<std::uint8_t> payload);
    // The payload behind `text` (webrtcbin's C string) on `stream`; `text` itself when none
    // is queued for it.
    std::vector<std::uint8_t> take(int stream, std::string_view text);
    // A stream whose channel the host does not take: nothing of it is kept from now on.
    void ignore(int stream);

private:
    std::mutex m_;
    std::unordered_map<int, std::deque<std::vector<std::uint8_t>>> queued_;
    std::unordered_map<int, bool> ignored_;
};

// Copies every text message that reaches the pipeline's SCTP decoder into `payloads`.
void capture_text_payloads(GstElement* pipeline, std::shared_ptr<TextPayloads> payloads);

struct DataChannel::Impl {
    Impl(GstWebRTCDataChannel* channel, std::string label, base::Executor executor);
    ~Impl();

    // Called on webrtcbin's thread with each message: copies and posts, never waits.
    void deliver(ChannelMessage message);
    // The channel's messages go into `sender` from now on (the "auth" inbox).
    void set_sink(base::UnboundedSender<ChannelMessage> sender);

    GstWebRTCDataChannel* channel;
    std::string label;
    base::Executor executor;
    std::atomic<bool> counted{false};
    std::shared_ptr<TextPayloads> text_payloads; // none: messages are taken as webrtcbin gives them

    std::mutex m;
    std::optional<base::UnboundedSender<ChannelMessage>> sink;
    std::vector<gulong> handlers;
};

// The messages of a channel go from its first announcement into this sink, so that the
// client's first message can never slip past us between the announcement and the open.
void connect_channel_signals(const std::shared_ptr<DataChannel::Impl>& impl);

// Counts in `received` every packet that reaches the pipeline from the network (the ICE
// sources' output: DTLS, SRTP, SRTCP; not the STUN that the agent answers itself).
void count_received_packets(GstElement* pipeline,
                            std::shared_ptr<std::atomic<std::uint64_t>> received);

class VideoRetransmission;
class LinkControl;

struct H264Track::Impl {
    explicit Impl(GstElement* appsrc, std::shared_ptr<VideoRetransmission> retransmission = {});
    ~Impl();

    GstElement* appsrc;
    std::shared_ptr<VideoRetransmission> retransmission; // none in a pipeline without RTX
    std::shared_ptr<LinkControl> link;                   // none: the link is not watched
    std::shared_ptr<media::KeyframeRequest> keyframe_requested;
    std::mutex m;
    std::optional<GstClockTime> last_pts; // of the previous sample; none before the first
};

} // namespace tarno::transport
