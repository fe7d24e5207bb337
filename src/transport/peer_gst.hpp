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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

    std::mutex m;
    std::optional<base::UnboundedSender<ChannelMessage>> sink;
    std::vector<gulong> handlers;
};

// The messages of a channel go from its first announcement into this sink, so that the
// client's first message can never slip past us between the announcement and the open.
void connect_channel_signals(const std::shared_ptr<DataChannel::Impl>& impl);

struct H264Track::Impl {
    explicit Impl(GstElement* appsrc);
    ~Impl();

    GstElement* appsrc;
    std::shared_ptr<std::atomic<bool>> keyframe_requested;
    std::mutex m;
    std::optional<GstClockTime> last_pts; // of the previous sample; none before the first
};

} // namespace tarno::transport
