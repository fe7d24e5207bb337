#include "transport/peer_warm_up.hpp"

#include <gio/gio.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/log.hpp"
#include "transport/peer_gst.hpp"
#include "transport/peer_pipeline.hpp"
#include "transport/peer_session.hpp"

namespace tarno::transport {

// Set by webrtcbin's threads, which hold it weakly (a late callback finds it gone), and by the
// owner when it stops waiting.
struct PeerStackWarmUp::State {
    std::mutex m;
    std::condition_variable cv;
    bool opened = false;
    bool stopped = false;

    void mark(bool PeerStackWarmUp::State::*flag) {
        {
            std::lock_guard lock(m);
            this->*flag = true;
        }
        cv.notify_all();
    }
};

namespace {

using State = PeerStackWarmUp::State;

constexpr const char* kThreadName = "tarno-warm-up";
constexpr const char* kVideoCaps = "application/x-rtp,media=video,encoding-name=H264,"
                                   "clock-rate=90000,payload=102,packetization-mode=(string)1";
// Far more than a loopback connection takes; the host does not depend on it finishing.
constexpr std::chrono::seconds kConnectLimit{10};

// One connection between two peers inside this process, on loopback: it makes everything
// that a session makes once per process (plugins, the DTLS certificate, the TLS and SCTP
// stacks) and takes the paths a session takes.
class LoopbackPair {
public:
    explicit LoopbackPair(std::shared_ptr<State> state)
        : pipeline_(gst_pipeline_new(nullptr)), state_(std::move(state)) {
        offerer_ = add_peer();
        answerer_ = add_peer();
        if (!offerer_ || !answerer_)
            return;
        g_signal_connect(offerer_, "on-ice-candidate", G_CALLBACK(relay_candidate), answerer_);
        g_signal_connect(answerer_, "on-ice-candidate", G_CALLBACK(relay_candidate), offerer_);
        connect_weak(answerer_, "on-data-channel", G_CALLBACK(on_data_channel), state_);
    }
    ~LoopbackPair() {
        for (GstElement* peer : {offerer_, answerer_})
            if (peer)
                g_signal_handlers_disconnect_by_func(peer, gpointer(relay_candidate), nullptr);
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        if (channel_)
            gst_object_unref(channel_);
        gst_object_unref(pipeline_);
    }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    // True once the answerer's data channel opened within the limit.
    bool connect() {
        if (!offerer_ || !answerer_ ||
            gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            return false;
        // A video section as a session negotiates it, and a data channel.
        GstCaps* video = gst_caps_from_string(kVideoCaps);
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        g_signal_emit_by_name(offerer_, "add-transceiver",
                              GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, video, &transceiver);
        gst_caps_unref(video);
        if (transceiver) {
            g_object_set(transceiver, "do-nack", TRUE, nullptr);
            gst_object_unref(transceiver);
        }
        GstWebRTCDataChannel* channel = nullptr;
        g_signal_emit_by_name(offerer_, "create-data-channel", "warm-up", nullptr, &channel);
        if (!channel)
            return false;
        channel_ = channel;
        GstWebRTCSessionDescription* offer = described(offerer_, "create-offer", "offer");
        if (!offer)
            return false;
        set_description(offerer_, "set-local-description", offer);
        set_description(answerer_, "set-remote-description", offer);
        gst_webrtc_session_description_free(offer);
        GstWebRTCSessionDescription* answer = described(answerer_, "create-answer", "answer");
        if (!answer)
            return false;
        set_description(answerer_, "set-local-description", answer);
        set_description(offerer_, "set-remote-description", answer);
        gst_webrtc_session_description_free(answer);
        std::unique_lock lock(state_->m);
        state_->cv.wait_for(lock, kConnectLimit,
                            [this] { return state_->opened || state_->stopped; });
        return state_->opened;
    }

private:
    GstElement* add_peer() {
        GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
        if (!webrtc)
            return nullptr;
        gst_bin_add(GST_BIN(pipeline_), webrtc);
        g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
        configure_ice(webrtc, {"127.0.0.1"});
        return webrtc;
    }

    // Waits here, on the warm-up thread: never inside one of webrtcbin's callbacks.
    static GstWebRTCSessionDescription* described(GstElement* webrtc, const char* signal,
                                                  const char* field) {
        GstPromise* promise = gst_promise_new();
        g_signal_emit_by_name(webrtc, signal, nullptr, promise);
        GstWebRTCSessionDescription* description = nullptr;
        if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
            if (const GstStructure* reply = gst_promise_get_reply(promise))
                gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description,
                                  nullptr);
        }
        gst_promise_unref(promise);
        return description;
    }

    static void set_description(GstElement* webrtc, const char* signal,
                                GstWebRTCSessionDescription* description) {
        GstPromise* promise = gst_promise_new();
        g_signal_emit_by_name(webrtc, signal, description, promise);
        gst_promise_wait(promise);
        gst_promise_unref(promise);
    }

    static void relay_candidate(GstElement*, guint mline, gchar* candidate, gpointer other) {
        g_signal_emit_by_name(static_cast<GstElement*>(other), "add-ice-candidate", mline,
                              candidate);
    }

    static void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
        auto opened = lock_weak<State>(data);
        if (!opened)
            return;
        // It may be open already when announced.
        connect_weak(channel, "on-open", G_CALLBACK(on_open), opened);
        GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        g_object_get(channel, "ready-state", &state, nullptr);
        if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN)
            opened->mark(&State::opened);
    }

    static void on_open(GstWebRTCDataChannel*, gpointer data) {
        if (auto opened = lock_weak<State>(data))
            opened->mark(&State::opened);
    }

    GstElement* pipeline_;
    GstElement* offerer_ = nullptr;
    GstElement* answerer_ = nullptr;
    GstWebRTCDataChannel* channel_ = nullptr;
    std::shared_ptr<State> state_;
};

void warm_up(std::shared_ptr<State> state) {
    const auto start = std::chrono::steady_clock::now();
    ensure_gst_init();
    bool connected = false;
    {
        LoopbackPair pair(std::move(state));
        connected = pair.connect();
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    log::debug(kPeerTarget, "peer stack ready",
               {log::field("ms", took.count()), log::field("connected", connected)});
}

// GIO registers its socket types on first use, inside a once that takes GLib's class-init
// lock. The window's start holds that lock (in a WebKit class's init) and then needs them, while
// libnice's first socket, on a GStreamer thread, registers them: each waited for the other and
// the host never came up. Registered here, before any of those threads exists.
void register_socket_types() {
    g_type_ensure(G_TYPE_SOCKET_ADDRESS);
    g_type_ensure(G_TYPE_INET_SOCKET_ADDRESS);
    g_type_ensure(G_TYPE_SOCKET);
}

std::thread start_warm_up(std::shared_ptr<State> state) {
    register_socket_types();
    return std::thread([state = std::move(state)] {
        pthread_setname_np(pthread_self(), kThreadName);
        warm_up(state);
    });
}

} // namespace

PeerStackWarmUp::PeerStackWarmUp()
    : state_(std::make_shared<State>()), thread_(start_warm_up(state_)) {}

PeerStackWarmUp::~PeerStackWarmUp() {
    state_->mark(&State::stopped);
    thread_.join();
}

} // namespace tarno::transport
