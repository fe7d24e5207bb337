#include "transport/peer_pipeline.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/pbutils/codec-utils.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/text_forms.hpp"
#include "transport/playout_delay.hpp"
#include "transport/send_queue.hpp"

namespace tarno::transport {

void ensure_gst_init() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

namespace {

bool accepted_label(std::string_view label) {
    return std::find(kChannelLabels.begin(), kChannelLabels.end(), label) != kChannelLabels.end();
}

// --- webrtcbin callbacks: copy and post only -----------------------------------------------

void count_open(DataChannel::Impl& impl, Hub& hub) {
    if (!impl.counted.exchange(true))
        hub.setup.send(SetupEvent{SetupEvent::Kind::opened, nullptr, std::nullopt, {}});
}

struct OpenWatch {
    std::weak_ptr<Hub> hub;
    std::weak_ptr<DataChannel::Impl> channel;
};

void on_channel_open(GstWebRTCDataChannel*, gpointer data) {
    auto* watch = static_cast<OpenWatch*>(data);
    auto hub = watch->hub.lock();
    auto channel = watch->channel.lock();
    if (hub && channel)
        count_open(*channel, *hub);
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    auto hub = lock_weak<Hub>(data);
    if (!hub)
        return;
    gchar* raw = nullptr;
    g_object_get(channel, "label", &raw, nullptr);
    std::string label = take_gstring(raw);
    if (!accepted_label(label)) {
        log::warn(kPeerTarget, "ignoring unknown data channel", {log::field("label", label)});
        gint stream = -1;
        g_object_get(channel, "id", &stream, nullptr);
        hub->text_payloads->ignore(stream);
        return;
    }
    auto impl = std::make_shared<DataChannel::Impl>(channel, label, hub->executor);
    impl->text_payloads = hub->text_payloads;
    connect_channel_signals(impl);
    SetupEvent announced{SetupEvent::Kind::announced, impl, std::nullopt, {}};
    if (label == "auth") {
        // Queued from the announcement on: the client may send its first message in the same
        // moment the channel opens, before the session engine has looked at it.
        auto [tx, rx] = base::unbounded_channel<ChannelMessage>();
        impl->set_sink(std::move(tx));
        announced.inbox.emplace(std::move(rx));
    }
    // The open handler goes in before the state is read, and each channel counts once, so an
    // open between the two is neither lost nor counted twice.
    impl->handlers.push_back(g_signal_connect_data(
        channel, "on-open", G_CALLBACK(on_channel_open), new OpenWatch{hub, impl},
        [](gpointer d, GClosure*) { delete static_cast<OpenWatch*>(d); }, GConnectFlags(0)));
    hub->setup.send(std::move(announced));
    GstWebRTCDataChannelState state{};
    g_object_get(channel, "ready-state", &state, nullptr);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN)
        count_open(*impl, *hub);
}

void on_ice_candidate(GstElement*, guint, gchar* candidate, gpointer data) {
    auto hub = lock_weak<Hub>(data);
    if (!hub || !candidate || !*candidate)
        return;
    hub->candidates.send(candidate);
}

void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto hub = lock_weak<Hub>(data);
    if (!hub)
        return;
    GstWebRTCPeerConnectionState state{};
    g_object_get(webrtc, "connection-state", &state, nullptr);
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED)
        hub->report_lost("peer connection failed");
    else if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED)
        hub->report_lost("peer connection closed");
}

// Errors on the bus mean the session is over (after the client closes, the SCTP association
// goes into its error state). Every message is dropped here, so nothing piles up on the bus.
GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        std::string text = error ? error->message : "pipeline error";
        g_clear_error(&error);
        log::debug(kPeerTarget, "peer pipeline error", {log::field("error", text)});
        if (auto hub = lock_weak<Hub>(data))
            hub->report_lost(text);
    }
    gst_message_unref(message);
    return GST_BUS_DROP;
}

// --- ICE servers ---------------------------------------------------------------------------

std::string escaped(const std::string& text) {
    return take_gstring(g_uri_escape_string(text.c_str(), nullptr, FALSE));
}

// webrtcbin takes one STUN server (the first one listed wins) and any number of TURN servers.
void apply_ice_servers(GstElement* webrtc, const std::vector<IceServer>& servers) {
    bool have_stun = false;
    for (const auto& server : servers) {
        for (const auto& url : server.urls) {
            auto colon = url.find(':');
            if (colon == std::string::npos)
                continue;
            auto scheme = base::lower_case(url.substr(0, colon));
            auto rest = url.substr(colon + 1);
            if (scheme == "stun" && !have_stun) {
                g_object_set(webrtc, "stun-server", ("stun://" + rest).c_str(), nullptr);
                have_stun = true;
            } else if (scheme == "turn" || scheme == "turns") {
                auto uri = scheme + "://" + escaped(server.username) + ":" +
                           escaped(server.credential) + "@" + rest;
                gboolean added = FALSE;
                g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &added);
            }
        }
    }
}

// webrtcbin asks for this once its RTP session for the video exists: the send queue goes
// between the retransmission sender and the session, so retransmissions wait their turn too
// and the session stamps each packet's send time as it leaves the queue.
GstElement* on_request_aux_sender(GstElement*, GstWebRTCDTLSTransport*, gpointer data) {
    auto side = lock_weak<SendSide>(data);
    if (!side || !side->paced)
        return nullptr;
    return make_send_queue(side->link, side->media_ssrc.load());
}

GstElement* make_element(const char* factory, base::Error& error) {
    GstElement* e = gst_element_factory_make(factory, nullptr);
    if (!e)
        error = base::Error(std::string("gstreamer element ") + factory + " missing");
    return e;
}

} // namespace

// Stopping the pipeline joins webrtcbin's threads: no callback runs after it.
void Peer::stop() {
    {
        std::lock_guard lock(m);
        if (stopped || !pipeline)
            return;
        stopped = true;
    }
    if (liveness)
        liveness->abort();
    if (retransmission)
        retransmission->stop();
    // A packet waiting for its turn would hold up the queue's thread, which the stop joins.
    send_side->link->stop();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    g_signal_handlers_disconnect_matched(webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_data_channel), nullptr);
    g_signal_handlers_disconnect_matched(webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_ice_candidate), nullptr);
    g_signal_handlers_disconnect_matched(webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_connection_state), nullptr);
    g_signal_handlers_disconnect_matched(webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_request_aux_sender),
                                         nullptr);
    gst_object_unref(webrtc);
    gst_object_unref(pipeline);
    hub.reset();
}

PendingPromise new_promise() {
    auto [tx, rx] = base::oneshot<OwnedStructure>();
    auto* sender = new base::OneshotSender<OwnedStructure>(std::move(tx));
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer d) {
            auto* s = static_cast<base::OneshotSender<OwnedStructure>*>(d);
            const GstStructure* r = gst_promise_get_reply(p);
            s->send(OwnedStructure(r ? gst_structure_copy(r) : nullptr, true));
        },
        sender, [](gpointer d) { delete static_cast<base::OneshotSender<OwnedStructure>*>(d); });
    return {promise, std::move(rx)};
}

base::Task<base::Result<OwnedStructure>> finish_promise(PendingPromise pending, const char* what) {
    gst_promise_unref(pending.promise);
    auto reply = co_await pending.reply.recv();
    if (!reply || !reply->replied)
        co_return base::Error(std::string(what) + " gave no answer");
    if (reply->s && gst_structure_has_field(reply->s, "error")) {
        GError* error = nullptr;
        gst_structure_get(reply->s, "error", G_TYPE_ERROR, &error, nullptr);
        base::Error e(error ? error->message : std::string(what) + " failed");
        g_clear_error(&error);
        co_return e;
    }
    co_return std::move(*reply);
}

// ICE's smallest pacing of connectivity checks (RFC 8445, Ta).
constexpr guint kCheckPacingMs = 5;

void configure_ice(GstElement* webrtc, const std::vector<std::string>& local_addresses) {
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice) {
        // libnice's UPnP mapping leaks per agent and is of no use to a desktop host here.
        // Its checks go out every Ta (20 ms by default); a host has few candidate pairs, and
        // the 5 ms that ICE allows for them cuts the set-up by a check or two.
        GObject* agent = nullptr;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent"))
            g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            g_object_set(agent, "upnp", FALSE, "stun-pacing-timer", kCheckPacingMs, nullptr);
            g_object_unref(agent);
        }
        if (!local_addresses.empty()) {
            g_object_set(ice, "ice-tcp", FALSE, nullptr);
            for (const auto& address : local_addresses) {
                gboolean added = FALSE;
                g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
            }
        }
        g_object_unref(ice);
    }
}

base::Result<std::shared_ptr<Peer>> build_peer_connection(const std::vector<IceServer>& servers,
                                                          const PeerOptions& options,
                                                          std::shared_ptr<Hub> hub) {
    base::Error error("");
    GstElement* webrtc = make_element("webrtcbin", error);
    if (!webrtc)
        return error;
    auto peer = std::make_shared<Peer>();
    peer->pipeline = gst_pipeline_new(nullptr);
    peer->webrtc = GST_ELEMENT(gst_object_ref(webrtc));
    peer->hub = hub;
    gst_bin_add(GST_BIN(peer->pipeline), webrtc);
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    apply_ice_servers(webrtc, servers);

    configure_ice(webrtc, options.local_addresses);

    count_received_packets(peer->pipeline, peer->received);
    peer->retransmission = VideoRetransmission::watch(peer->pipeline);
    capture_text_payloads(peer->pipeline, hub->text_payloads);
    connect_weak(webrtc, "on-data-channel", G_CALLBACK(on_data_channel), hub);
    connect_weak(webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), hub);
    connect_weak(webrtc, "notify::connection-state", G_CALLBACK(on_connection_state), hub);
    connect_weak(webrtc, "request-aux-sender", G_CALLBACK(on_request_aux_sender), peer->send_side);
    GstBus* bus = gst_element_get_bus(peer->pipeline);
    gst_bus_set_sync_handler(bus, on_bus_message, new std::weak_ptr<Hub>(hub),
                             [](gpointer d) { delete static_cast<std::weak_ptr<Hub>*>(d); });
    gst_object_unref(bus);
    return peer;
}

base::Result<std::shared_ptr<H264Track>> make_video_track(Peer& peer,
                                                          const std::optional<OfferedCodec>& codec,
                                                          const VideoExtensions& extensions) {
    if (!codec)
        return base::Error("offer has no H.264 video in packetization mode 1");
    base::Error error("");
    GstElement* src = make_element("appsrc", error);
    GstElement* pay = src ? make_element("rtph264pay", error) : nullptr;
    if (!pay) {
        if (src)
            gst_object_unref(src);
        return error;
    }
    guint ssrc = g_random_int();
    peer.send_side->media_ssrc = ssrc;
    // Without the receiver's feedback there is no estimate to pace at: the video goes out as
    // the encoder makes it.
    peer.send_side->paced = extensions.transport_cc.has_value();
    GstCaps* src_caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
    // The payloader only takes the profile and level that webrtcbin derived from the offer,
    // so the stream is labelled with them (a higher level is allowed by the offer's
    // level-asymmetry and not checked by the receiver).
    std::uint8_t profile_level[3];
    for (int i = 0; i < 3; ++i)
        profile_level[i] = static_cast<std::uint8_t>(
            std::stoi(codec->profile_level_id.substr(2 * i, 2), nullptr, 16));
    gst_codec_utils_h264_caps_set_level_and_profile(src_caps, profile_level, 3);
    g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "caps", src_caps, nullptr);
    gst_caps_unref(src_caps);
    g_object_set(pay, "pt", codec->payload, "ssrc", ssrc, "config-interval", -1, "mtu", 1200,
                 nullptr);
    gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
    if (extensions.playout_delay)
        g_signal_emit_by_name(pay, "add-extension",
                              make_playout_delay_extension(*extensions.playout_delay));
    if (extensions.transport_cc) {
        if (GstRTPHeaderExtension* twcc = make_twcc_extension(*extensions.transport_cc))
            g_signal_emit_by_name(pay, "add-extension", twcc);
    }
    gst_bin_add_many(GST_BIN(peer.pipeline), src, pay, nullptr);
    if (!gst_element_link(src, pay))
        return base::Error("link appsrc to rtph264pay");
    peer.retransmission->follow(pay, ssrc);

    // The pad is asked for before the offer is applied, so that the offer's video section
    // takes its transceiver (asking for a transceiver first makes a second one).
    GstPad* sink = gst_element_request_pad_simple(peer.webrtc, "sink_%u");
    if (!sink)
        return base::Error("webrtcbin gave no sink pad");
    GstPad* pay_src = gst_element_get_static_pad(pay, "src");
    auto linked = gst_pad_link(pay_src, sink);
    gst_object_unref(pay_src);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    gst_object_unref(sink);
    if (linked != GST_PAD_LINK_OK || !transceiver) {
        if (transceiver)
            gst_object_unref(transceiver);
        return base::Error("link rtph264pay to webrtcbin");
    }
    // Bare caps are not matched against the offer: name the offer's own format.
    GstCaps* prefs = gst_caps_new_simple(
        "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
        "H264", "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT, codec->payload,
        "packetization-mode", G_TYPE_STRING, "1", "profile-level-id", G_TYPE_STRING,
        codec->profile_level_id.c_str(), "ssrc", G_TYPE_UINT, ssrc, nullptr);
    // The answer names the extensions that these caps name.
    auto name_extension = [prefs](std::optional<unsigned> id, std::string_view uri) {
        if (id)
            gst_caps_set_simple(prefs, ("extmap-" + std::to_string(*id)).c_str(), G_TYPE_STRING,
                                std::string(uri).c_str(), nullptr);
    };
    name_extension(extensions.playout_delay, kPlayoutDelayUri);
    name_extension(extensions.transport_cc, kTwccUri);
    g_object_set(transceiver, "codec-preferences", prefs, "direction",
                 GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE, "fec-type",
                 GST_WEBRTC_FEC_TYPE_NONE, nullptr);
    gst_caps_unref(prefs);
    gst_object_unref(transceiver);
    auto impl = std::make_unique<H264Track::Impl>(src, peer.retransmission);
    if (peer.send_side->paced)
        impl->link = peer.send_side->link;
    return std::make_shared<H264Track>(std::move(impl));
}

base::Task<base::Status> add_candidate(GstElement* webrtc, const std::string& line) {
    // webrtcbin 1.22 reports nothing back: a line that is not a candidate is refused here.
    if (line.rfind("candidate:", 0) != 0)
        co_return base::Error("not a candidate line");
    // One bundled transport: every candidate belongs to the first section.
    g_signal_emit_by_name(webrtc, "add-ice-candidate", 0u, line.c_str());
    co_return base::Status{};
}

} // namespace tarno::transport
