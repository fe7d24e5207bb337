#pragma once
// Inside the peer session: the webrtcbin pipeline, the callbacks that feed set-up and the
// session, the promises of the offer/answer steps and the outbound video branch. Only the
// transport's own sources include this.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "transport/link_control.hpp"
#include "transport/offer_sdp.hpp"
#include "transport/peer_gst.hpp"
#include "transport/peer_session.hpp"
#include "transport/video_retransmission.hpp"

namespace tarno::transport {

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
PendingPromise new_promise();
// The promise's reply; an error when it gave none or an error.
base::Task<base::Result<OwnedStructure>> finish_promise(PendingPromise pending, const char* what);

// The video's way out: the link's estimate and pacing, and the stream it paces as media.
struct SendSide {
    std::shared_ptr<LinkControl> link = std::make_shared<LinkControl>();
    std::atomic<guint> media_ssrc{0};
    std::atomic<bool> paced{false}; // the client reports arrivals: the send queue is in place
};

struct Peer {
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    std::shared_ptr<Hub> hub;
    std::shared_ptr<VideoRetransmission> retransmission;
    std::shared_ptr<SendSide> send_side = std::make_shared<SendSide>();
    // Packets from the peer so far, and the task that reports the peer lost when this stops
    // moving.
    std::shared_ptr<std::atomic<std::uint64_t>> received =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::optional<base::JoinHandle<void>> liveness;
    std::mutex m;
    bool stopped = false;

    ~Peer() { stop(); }

    // Stopping the pipeline joins webrtcbin's threads: no callback runs after it.
    void stop();
};

// webrtcbin's ICE agent as a host uses it: no UPnP, checks at ICE's smallest pacing, and
// gathering only on `local_addresses` (no TCP) when any are given.
void configure_ice(GstElement* webrtc, const std::vector<std::string>& local_addresses);

// The peer connection with its handlers in place, gathering restricted as asked; nothing
// gathers before the local description is set.
base::Result<std::shared_ptr<Peer>> build_peer_connection(const std::vector<IceServer>& servers,
                                                          const PeerOptions& options,
                                                          std::shared_ptr<Hub> hub);

// The ids the offer gives the RTP header extensions the video may carry.
struct VideoExtensions {
    // Every packet asks the receiver for no playout delay.
    std::optional<unsigned> playout_delay;
    // Transport-wide sequence numbers: the receiver reports each packet's arrival, which
    // drives the estimate of what the link carries.
    std::optional<unsigned> transport_cc;
};

// appsrc -> rtph264pay -> webrtcbin on the transceiver of the offer's video section, with NACK
// and RTX on (and the last packet of a picture resent when nothing follows it), every packet
// paced through the peer's send queue, and one H.264 format that copies the offer's.
base::Result<std::shared_ptr<H264Track>> make_video_track(Peer& peer,
                                                          const std::optional<OfferedCodec>& codec,
                                                          const VideoExtensions& extensions);

// Adds one remote candidate line to the bundled transport.
base::Task<base::Status> add_candidate(GstElement* webrtc, const std::string& line);

} // namespace tarno::transport
