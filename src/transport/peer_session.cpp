#include "transport/peer_session.hpp"

#include <gst/sdp/sdp.h>

#include <algorithm>
#include <unordered_map>
#include <variant>

#include "base/log.hpp"
#include "base/timeout.hpp"
#include "transport/bundle_credentials.hpp"
#include "transport/dtls_certificate.hpp"
#include "transport/ice_relay.hpp"
#include "transport/offer_sdp.hpp"
#include "transport/peer_pipeline.hpp"
#include "transport/playout_delay.hpp"
#include "transport/send_queue.hpp"

namespace tarno::transport {

namespace asio = boost::asio;

namespace {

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

// What set-up collects while it waits: the accepted channels by label and the auth inbox.
struct Collected {
    std::unordered_map<std::string, std::shared_ptr<DataChannel::Impl>> channels;
    std::optional<base::UnboundedReceiver<ChannelMessage>> auth_inbox;
    unsigned open_count = 0;
};

base::Task<base::Status> wait_for_channels(IceRelay& relay, SessionSignaling& signaling,
                                           base::UnboundedReceiver<SetupEvent>& events,
                                           Collected& collected) {
    while (collected.open_count < kChannelLabels.size()) {
        auto next = co_await relay.step(signaling, events);
        if (auto* seen = std::get_if<RelayStep>(&next)) {
            switch (seen->kind) {
            case RelayStep::Kind::signaling_closed:
                co_return base::Error("signaling closed mid-handshake");
            case RelayStep::Kind::bye:
                co_return base::Error("peer closed session during handshake");
            case RelayStep::Kind::remote_candidate:
                if (!seen->status)
                    log::warn(kPeerTarget, "add_ice_candidate failed",
                              {log::field("error", seen->status.error().display())});
                break;
            case RelayStep::Kind::local_candidate:
                TARNO_CO_CHECK(std::move(seen->status));
                break;
            case RelayStep::Kind::other:
                if (std::holds_alternative<protocol::ServerMessage::Answer>(seen->message->value)) {
                    log::warn(kPeerTarget, "host received unexpected Answer — ignoring");
                } else {
                    log::debug(kPeerTarget, "ignoring off-session signaling message", [&] {
                        return log::Field{"other", protocol::debug_form(*seen->message)};
                    });
                }
                break;
            }
            continue;
        }
        auto& event = std::get<1>(next);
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
    // Named first: g++ 12 may destroy a temporary in a co_await operand twice, and this
    // one holds a reference to the counter.
    auto silent = until_silent(base::steady_clock(), limit,
                               [received] { return received->load(std::memory_order_relaxed); });
    co_await std::move(silent);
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
    auto track = make_video_track(
        *peer, codec,
        {offered_video_extension(read, kPlayoutDelayUri), offered_video_extension(read, kTwccUri)});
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
    IceRelay relay(peer, std::move(local_candidates));
    auto waited = co_await base::timeout(
        options.channel_limit, wait_for_channels(relay, signaling, setup_events, collected));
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
                          std::move(relay), std::move(*collected.auth_inbox), std::move(lost),
                          std::move(*track), fingerprint);
}

HostSession::HostSession(std::string session, std::shared_ptr<Peer> peer, DataChannels channels,
                         IceRelay relay, base::UnboundedReceiver<ChannelMessage> auth_inbox,
                         base::UnboundedReceiver<std::string> lost,
                         std::shared_ptr<H264Track> video_track,
                         protocol::CertFingerprint remote_fingerprint)
    : session_(std::move(session)), peer_(std::move(peer)), channels_(std::move(channels)),
      relay_(std::move(relay)), auth_inbox_(std::move(auth_inbox)), lost_(std::move(lost)),
      video_track_(std::move(video_track)), fingerprint_(remote_fingerprint) {}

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
    return relay_.next_local_candidate();
}

base::Task<std::optional<std::string>> HostSession::peer_lost() {
    return lost_.recv();
}

base::Task<std::variant<RelayStep, std::string>>
HostSession::relay_step(SessionSignaling& signaling) {
    for (;;) {
        auto& lost = lost_open_ ? lost_ : idle_lost_.receiver;
        auto next = co_await relay_.step(signaling, lost);
        if (auto* seen = std::get_if<RelayStep>(&next)) {
            if (seen->kind == RelayStep::Kind::remote_candidate && !seen->status)
                seen->status = std::move(seen->status).error().context("add_ice_candidate");
            co_return std::move(*seen);
        }
        auto& reason = std::get<1>(next);
        if (!reason) {
            lost_open_ = false;
            continue;
        }
        // A client may say bye and close its connection in one go; when its bye is already
        // queued, that is why the session ends. Looking costs no wait, and what else is
        // queued no longer matters to a lost peer.
        while (auto queued = signaling.incoming().try_recv())
            if (std::holds_alternative<protocol::ServerMessage::Bye>(queued->value))
                co_return RelayStep{RelayStep::Kind::bye, {}, std::nullopt};
        co_return std::move(*reason);
    }
}

base::Task<base::Status> add_remote_ice(const HostSession& session, std::string candidate) {
    auto added = co_await session.relay_.add_remote(candidate);
    if (!added)
        co_return std::move(added).error().context("add_ice_candidate");
    co_return base::Status{};
}

namespace {
constexpr std::chrono::milliseconds kSendGrace{50};
} // namespace

base::Task<base::Status> close_session(HostSession session) {
    std::vector<DataChannel*> channels = {&session.channels_.auth, &session.channels_.ctrl,
                                          &session.channels_.clip, &session.channels_.files,
                                          &session.channels_.chat, &session.channels_.meta};
    // Closing the channels first tells the client at once (a stream reset over the live
    // association); stopping the pipeline alone would leave it to notice the silence.
    // What was sent last (a rejection on "auth", say) must reach the client before the
    // resets: wait until the channels have handed their queued messages on. The count drops as
    // a message leaves the channel's queue, a moment before the association has it, hence the
    // short grace after it.
    for (int i = 0; i < 100; ++i) {
        if (std::none_of(channels.begin(), channels.end(),
                         [&](DataChannel* c) { return c->buffered_amount() > 0; }))
            break;
        co_await base::sleep(std::chrono::milliseconds(10));
    }
    co_await base::sleep(kSendGrace);
    bool closing = false;
    for (auto* c : channels) {
        if (c->is_open()) {
            c->close();
            closing = true;
        }
    }
    const bool closed_any = closing;
    for (int i = 0; closing && i < 50; ++i) {
        closing = std::any_of(channels.begin(), channels.end(),
                              [&](DataChannel* c) { return !c->is_closed(); });
        if (closing)
            co_await base::sleep(std::chrono::milliseconds(10));
    }
    // A channel reads closed here when the client's reset of it arrives, while the answer to
    // that reset is still on its way out; the client closes the channel only once it has the
    // answer, and stopping the pipeline drops what has not left yet.
    if (closed_any)
        co_await base::sleep(kSendGrace);
    // Stopping the pipeline closes the transports and the ICE agent.
    if (session.peer_)
        session.peer_->stop();
    // Handlers end with their queues, also those that hold a handle of their own channel.
    for (auto* channel : channels)
        channel->end_delivery();
    co_return base::Status{};
}

} // namespace tarno::transport
