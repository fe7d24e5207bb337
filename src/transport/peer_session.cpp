#include "transport/peer_session.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/pbutils/codec-utils.h>
#include <gst/sdp/sdp.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <variant>


#include "base/log.hpp"
#include "base/select.hpp"
#include "base/text_forms.hpp"
#include "base/timeout.hpp"
#include "transport/bundle_credentials.hpp"
#include "transport/dtls_certificate.hpp"
#include "transport/offer_sdp.hpp"
#include "transport/peer_gst.hpp"

namespace tarno::transport {

namespace asio = boost::asio;

void ensure_gst_init() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

namespace {

// What webrtcbin's threads post to the set-up task.
struct SetupEvent {
    enum class Kind { announced, opened, lost } kind;
    std::shared_ptr<DataChannel::Impl> channel;
    std::optional<base::UnboundedReceiver<ChannelMessage>> inbox;
    std::string reason;
};

// The queues that webrtcbin's callbacks feed. Callbacks hold it weakly: once the peer is
// stopped it goes, and with it the senders, which ends the receivers.
struct Hub {
    Hub(base::Executor ex, base::UnboundedSender<std::string> c,
        base::UnboundedSender<SetupEvent> s, base::UnboundedSender<std::string> l)
        : executor(std::move(ex)), candidates(std::move(c)), setup(std::move(s)),
          lost(std::move(l)) {}

    base::Executor executor;
    base::UnboundedSender<std::string> candidates;
    base::UnboundedSender<SetupEvent> setup;
    base::UnboundedSender<std::string> lost;
    std::atomic<bool> lost_sent{false};
    std::shared_ptr<TextPayloads> text_payloads = std::make_shared<TextPayloads>();

    void report_lost(std::string reason) {
        if (lost_sent.exchange(true))
            return;
        lost.send(reason);
        setup.send(SetupEvent{SetupEvent::Kind::lost, nullptr, std::nullopt, std::move(reason)});
    }
};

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

// --- promises ------------------------------------------------------------------------------

struct OwnedStructure {
    GstStructure* s = nullptr;
    bool replied = false;
    OwnedStructure() = default;
    OwnedStructure(GstStructure* st, bool r) : s(st), replied(r) {}
    OwnedStructure(OwnedStructure&& o) noexcept
        : s(std::exchange(o.s, nullptr)), replied(o.replied) {}
    OwnedStructure& operator=(OwnedStructure&& o) noexcept {
        std::swap(s, o.s);
        replied = o.replied;
        return *this;
    }
    ~OwnedStructure() {
        if (s)
            gst_structure_free(s);
    }
};

struct PendingPromise {
    GstPromise* promise;
    base::OneshotReceiver<OwnedStructure> reply;
};

// A promise whose answer is copied and posted from webrtcbin's thread; never waited on there.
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

// --- the offer -----------------------------------------------------------------------------

// The offer's attributes for the pure readers of offer_sdp.hpp.
OfferSdp offer_of(const GstSDPMessage* sdp) {
    auto attributes_of = [](guint count, auto get) {
        std::vector<SdpAttribute> out;
        for (guint i = 0; i < count; ++i) {
            const GstSDPAttribute* a = get(i);
            if (a->key && a->value)
                out.push_back(SdpAttribute{a->key, a->value});
        }
        return out;
    };
    OfferSdp offer;
    offer.attributes = attributes_of(gst_sdp_message_attributes_len(sdp), [&](guint i) {
        return gst_sdp_message_get_attribute(sdp, i);
    });
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
        const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
        const char* kind = gst_sdp_media_get_media(media);
        offer.medias.push_back(SdpMedia{
            kind ? kind : "", attributes_of(gst_sdp_media_attributes_len(media), [&](guint i) {
                return gst_sdp_media_get_attribute(media, i);
            })});
    }
    return offer;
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

} // namespace

// --- the peer ------------------------------------------------------------------------------

struct Peer {
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    std::shared_ptr<Hub> hub;
    // Packets from the peer so far, and the task that reports the peer lost when this stops
    // moving.
    std::shared_ptr<std::atomic<std::uint64_t>> received =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::optional<base::JoinHandle<void>> liveness;
    std::mutex m;
    bool stopped = false;

    ~Peer() { stop(); }

    // Stopping the pipeline joins webrtcbin's threads: no callback runs after it.
    void stop() {
        {
            std::lock_guard lock(m);
            if (stopped || !pipeline)
                return;
            stopped = true;
        }
        if (liveness)
            liveness->abort();
        gst_element_set_state(pipeline, GST_STATE_NULL);
        GstBus* bus = gst_element_get_bus(pipeline);
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
        g_signal_handlers_disconnect_matched(webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(on_data_channel), nullptr);
        g_signal_handlers_disconnect_matched(webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(on_ice_candidate), nullptr);
        g_signal_handlers_disconnect_matched(webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(on_connection_state),
                                             nullptr);
        gst_object_unref(webrtc);
        gst_object_unref(pipeline);
        hub.reset();
    }
};

namespace {

GstElement* make_element(const char* factory, base::Error& error) {
    GstElement* e = gst_element_factory_make(factory, nullptr);
    if (!e)
        error = base::Error(std::string("gstreamer element ") + factory + " missing");
    return e;
}

// The peer connection with its handlers in place, gathering restricted as asked; nothing
// gathers before the local description is set.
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

    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice) {
        // libnice's UPnP mapping leaks per agent and is of no use to a desktop host here.
        GObject* agent = nullptr;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent"))
            g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            g_object_set(agent, "upnp", FALSE, nullptr);
            g_object_unref(agent);
        }
        if (!options.local_addresses.empty()) {
            g_object_set(ice, "ice-tcp", FALSE, nullptr);
            for (const auto& address : options.local_addresses) {
                gboolean added = FALSE;
                g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
            }
        }
        g_object_unref(ice);
    }

    count_received_packets(peer->pipeline, peer->received);
    capture_text_payloads(peer->pipeline, hub->text_payloads);
    connect_weak(webrtc, "on-data-channel", G_CALLBACK(on_data_channel), hub);
    connect_weak(webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), hub);
    connect_weak(webrtc, "notify::connection-state", G_CALLBACK(on_connection_state), hub);
    GstBus* bus = gst_element_get_bus(peer->pipeline);
    gst_bus_set_sync_handler(bus, on_bus_message, new std::weak_ptr<Hub>(hub),
                             [](gpointer d) { delete static_cast<std::weak_ptr<Hub>*>(d); });
    gst_object_unref(bus);
    return peer;
}

// appsrc -> rtph264pay -> webrtcbin on the transceiver of the offer's video section, with NACK
// and RTX on and one H.264 format that copies the offer's.
base::Result<std::shared_ptr<H264Track>>
make_video_track(Peer& peer, const std::optional<OfferedCodec>& codec) {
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
    gst_bin_add_many(GST_BIN(peer.pipeline), src, pay, nullptr);
    if (!gst_element_link(src, pay))
        return base::Error("link appsrc to rtph264pay");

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
    g_object_set(transceiver, "codec-preferences", prefs, "direction",
                 GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE, "fec-type",
                 GST_WEBRTC_FEC_TYPE_NONE, nullptr);
    gst_caps_unref(prefs);
    gst_object_unref(transceiver);
    return std::make_shared<H264Track>(std::make_unique<H264Track::Impl>(src));
}

// What set-up collects while it waits: the accepted channels by label and the auth inbox.
struct Collected {
    std::unordered_map<std::string, std::shared_ptr<DataChannel::Impl>> channels;
    std::optional<base::UnboundedReceiver<ChannelMessage>> auth_inbox;
    unsigned open_count = 0;
};

base::Task<base::Status> add_candidate(GstElement* webrtc, const std::string& line) {
    // webrtcbin 1.22 reports nothing back: a line that is not a candidate is refused here.
    if (line.rfind("candidate:", 0) != 0)
        co_return base::Error("not a candidate line");
    // One bundled transport: every candidate belongs to the first section.
    g_signal_emit_by_name(webrtc, "add-ice-candidate", 0u, line.c_str());
    co_return base::Status{};
}

base::Task<base::Status> wait_for_channels(Peer& peer, SessionSignaling& signaling,
                                           base::UnboundedReceiver<std::string>& local_candidates,
                                           base::UnboundedReceiver<SetupEvent>& events,
                                           Collected& collected) {
    const protocol::SessionId session = signaling.session();
    while (collected.open_count < kChannelLabels.size()) {
        auto next = co_await base::select(signaling.incoming(), local_candidates, events);
        if (next.index() == 0) {
            auto& message = std::get<0>(next);
            if (!message)
                co_return base::Error("signaling closed mid-handshake");
            if (std::holds_alternative<protocol::ServerMessage::Answer>(message->value)) {
                log::warn(kPeerTarget, "host received unexpected Answer — ignoring");
            } else if (auto* ice = std::get_if<protocol::ServerMessage::Ice>(&message->value)) {
                auto added = co_await add_candidate(peer.webrtc, ice->candidate);
                if (!added)
                    log::warn(kPeerTarget, "add_ice_candidate failed",
                              {log::field("error", added.error().display())});
            } else if (std::holds_alternative<protocol::ServerMessage::Bye>(message->value)) {
                co_return base::Error("peer closed session during handshake");
            } else {
                log::debug(kPeerTarget, "ignoring off-session signaling message", [&] {
                    return log::Field{"other", protocol::debug_form(*message)};
                });
            }
            continue;
        }
        if (next.index() == 1) {
            auto& line = std::get<1>(next);
            if (!line)
                continue; // cannot end while the peer holds its sender
            TARNO_CO_CHECK(signaling.send(
                protocol::ClientMessage{protocol::ClientMessage::Ice{session, std::move(*line)}}));
            continue;
        }
        auto& event = std::get<2>(next);
        if (!event)
            co_return base::Error("peer connection gone during handshake");
        switch (event->kind) {
        case SetupEvent::Kind::announced:
            // A second channel of the same label replaces the first (and its inbox).
            if (event->inbox)
                collected.auth_inbox = std::move(event->inbox);
            collected.channels[event->channel->label] = std::move(event->channel);
            break;
        case SetupEvent::Kind::opened:
            ++collected.open_count;
            break;
        case SetupEvent::Kind::lost:
            co_return base::Error(event->reason).context("peer connection ended during handshake");
        }
    }
    co_return base::Status{};
}

base::Task<void> watch_liveness(std::weak_ptr<Hub> hub,
                                std::shared_ptr<std::atomic<std::uint64_t>> received,
                                std::chrono::milliseconds limit) {
    co_await until_silent(base::steady_clock(), limit,
                          [received] { return received->load(std::memory_order_relaxed); });
    if (auto h = hub.lock())
        h->report_lost(silence_reason(limit));
}

} // namespace

base::Task<base::Result<HostSession>> accept_session(SessionSignaling& signaling,
                                                     std::string offer_sdp,
                                                     std::vector<IceServer> ice_servers,
                                                     PeerOptions options) {
    ensure_gst_init();
    std::string session = signaling.session().value;
    auto executor = base::detail::unstranded(co_await asio::this_coro::executor);

    offer_sdp = bundle_ice_credentials(offer_sdp);
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(offer_sdp.c_str(), &sdp) != GST_SDP_OK || !sdp ||
        gst_sdp_message_medias_len(sdp) == 0) {
        if (sdp)
            gst_sdp_message_free(sdp);
        co_return base::Error("offer is not an sdp offer");
    }
    const OfferSdp read = offer_of(sdp);
    auto codec = offered_h264(read);
    auto fingerprints = offered_fingerprints(read);
    GstWebRTCSessionDescription* offer =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    std::unique_ptr<GstWebRTCSessionDescription, void (*)(GstWebRTCSessionDescription*)>
        offer_guard(offer, gst_webrtc_session_description_free);

    auto [candidates_tx, local_candidates] = base::unbounded_channel<std::string>();
    auto [setup_tx, setup_events] = base::unbounded_channel<SetupEvent>();
    auto [lost_tx, lost] = base::unbounded_channel<std::string>();
    auto hub = std::make_shared<Hub>(executor, std::move(candidates_tx), std::move(setup_tx),
                                     std::move(lost_tx));

    TARNO_CO_TRY(auto peer, build_peer_connection(ice_servers, options, hub));
    hub.reset(); // the peer owns it; callbacks see it weakly
    auto track = make_video_track(*peer, codec);
    if (!track)
        co_return std::move(track).error().context("add outbound video track");
    if (gst_element_set_state(peer->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        co_return base::Error("start peer pipeline");

    auto remote = new_promise();
    g_signal_emit_by_name(peer->webrtc, "set-remote-description", offer, remote.promise);
    TARNO_CO_TRY(auto remote_done,
                 co_await finish_promise(std::move(remote), "set-remote-description"));

    auto create = new_promise();
    g_signal_emit_by_name(peer->webrtc, "create-answer", nullptr, create.promise);
    TARNO_CO_TRY(auto created, co_await finish_promise(std::move(create), "create-answer"));
    GstWebRTCSessionDescription* answer = nullptr;
    if (created.s)
        gst_structure_get(created.s, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer,
                          nullptr);
    if (!answer)
        co_return base::Error("create-answer gave no answer");
    std::unique_ptr<GstWebRTCSessionDescription, void (*)(GstWebRTCSessionDescription*)>
        answer_guard(answer, gst_webrtc_session_description_free);
    std::string answer_sdp = take_gstring(gst_sdp_message_as_text(answer->sdp));

    auto local = new_promise();
    g_signal_emit_by_name(peer->webrtc, "set-local-description", answer, local.promise);
    TARNO_CO_TRY(auto local_done,
                 co_await finish_promise(std::move(local), "set-local-description"));

    // At once, before gathering: every candidate follows in its own ice message.
    TARNO_CO_CHECK(signaling.send(protocol::ClientMessage{
        protocol::ClientMessage::Answer{signaling.session(), std::move(answer_sdp)}}));

    Collected collected;
    auto waited = co_await base::timeout(
        options.channel_limit,
        wait_for_channels(*peer, signaling, local_candidates, setup_events, collected));
    if (!waited)
        co_return base::Error("client did not open its data channels in time");
    TARNO_CO_CHECK(std::move(*waited));

    for (auto label : kChannelLabels) {
        if (!collected.channels.count(std::string(label)))
            co_return base::Error(fmt::format("host never received channel `{}`", label));
    }
    if (!collected.auth_inbox)
        co_return base::Error("auth channel never arrived on_data_channel");

    // Every channel runs over this DTLS association, so it is connected by now.
    auto der = remote_certificate_der(peer->webrtc);
    if (!der)
        co_return base::Error("client certificate unavailable");
    TARNO_CO_TRY(auto fingerprint, verified_fingerprint(*der, fingerprints));

    auto take = [&](std::string_view label) {
        return DataChannel(std::move(collected.channels.at(std::string(label))));
    };
    DataChannels channels{take("auth"),  take("ctrl"), take("clip"),
                          take("files"), take("chat"), take("meta")};
    // From here on a peer that falls silent is lost (set-up has its own limit).
    peer->liveness.emplace(
        base::spawn(executor, watch_liveness(peer->hub, peer->received, options.silence_limit)));
    co_return HostSession(std::move(session), std::move(peer), std::move(channels),
                          std::move(local_candidates), std::move(*collected.auth_inbox),
                          std::move(lost), std::move(*track), fingerprint);
}

HostSession::HostSession(std::string session, std::shared_ptr<Peer> peer, DataChannels channels,
                         base::UnboundedReceiver<std::string> local_candidates,
                         base::UnboundedReceiver<ChannelMessage> auth_inbox,
                         base::UnboundedReceiver<std::string> lost,
                         std::shared_ptr<H264Track> video_track,
                         protocol::CertFingerprint remote_fingerprint)
    : session_(std::move(session)), peer_(std::move(peer)), channels_(std::move(channels)),
      local_candidates_(std::move(local_candidates)), auth_inbox_(std::move(auth_inbox)),
      lost_(std::move(lost)), video_track_(std::move(video_track)),
      fingerprint_(remote_fingerprint) {}

HostSession::HostSession(HostSession&&) noexcept = default;
HostSession& HostSession::operator=(HostSession&&) noexcept = default;
HostSession::~HostSession() = default;

base::Task<std::optional<std::vector<std::uint8_t>>> HostSession::recv_auth() {
    auto message = co_await auth_inbox_.recv();
    if (!message)
        co_return std::nullopt;
    co_return std::move(message->data);
}

base::Task<std::optional<std::string>> HostSession::next_local_candidate() {
    return local_candidates_.recv();
}

base::Task<std::optional<std::string>> HostSession::peer_lost() {
    return lost_.recv();
}

base::Task<base::Status> add_remote_ice(const HostSession& session, std::string candidate) {
    auto added = co_await add_candidate(session.peer_->webrtc, candidate);
    if (!added)
        co_return std::move(added).error().context("add_ice_candidate");
    co_return base::Status{};
}

namespace {
constexpr std::chrono::milliseconds kSendGrace{50};
} // namespace

base::Task<base::Status> close_session(HostSession session) {
    std::vector<DataChannel*> channels = {&session.channels_.auth,  &session.channels_.ctrl,
                                          &session.channels_.clip,  &session.channels_.files,
                                          &session.channels_.chat, &session.channels_.meta};
    // Closing the channels first tells the client at once (a stream reset over the live
    // association); stopping the pipeline alone would leave it to notice the silence.
    auto state_of = [](DataChannel* c) {
        GstWebRTCDataChannelState state{};
        g_object_get(c->impl()->channel, "ready-state", &state, nullptr);
        return state;
    };
    // What was sent last (a rejection on "auth", say) must reach the client before the
    // resets: wait until the channels have handed their queued messages on. The count drops as
    // a message leaves the channel's queue, a moment before the association has it, hence the
    // short grace after it.
    auto buffered = [](DataChannel* c) {
        guint64 amount = 0;
        g_object_get(c->impl()->channel, "buffered-amount", &amount, nullptr);
        return amount;
    };
    for (int i = 0; i < 100; ++i) {
        if (std::none_of(channels.begin(), channels.end(),
                         [&](DataChannel* c) { return buffered(c) > 0; }))
            break;
        co_await base::sleep(std::chrono::milliseconds(10));
    }
    co_await base::sleep(kSendGrace);
    bool closing = false;
    for (auto* c : channels) {
        if (state_of(c) == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
            gst_webrtc_data_channel_close(c->impl()->channel);
            closing = true;
        }
    }
    for (int i = 0; closing && i < 50; ++i) {
        closing = std::any_of(channels.begin(), channels.end(), [&](DataChannel* c) {
            return state_of(c) != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        });
        if (closing)
            co_await base::sleep(std::chrono::milliseconds(10));
    }
    // Stopping the pipeline closes the transports and the ICE agent.
    if (session.peer_)
        session.peer_->stop();
    // Handlers end with their queues, also those that hold a handle of their own channel.
    for (auto* channel : channels) {
        std::lock_guard lock(channel->impl()->m);
        channel->impl()->sink.reset();
    }
    co_return base::Status{};
}

} // namespace tarno::transport
