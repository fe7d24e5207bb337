#pragma once
// The host side of one WebRTC session: accept_session answers a client's offer with one H.264
// track, trickles candidates both ways over the session's signaling handle and hands back a
// HostSession once the client's six data channels are open.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "protocol/types.hpp"
#include "transport/data_channel.hpp"
#include "transport/h264_track.hpp"
#include "transport/ice_relay.hpp"
#include "transport/peer_liveness.hpp"
#include "transport/registration.hpp"
#include "transport/signaling_client.hpp"

namespace tarno::transport {

inline constexpr std::string_view kPeerTarget = "tarno_transport::peer";
// A client that has not opened its channels by then is given up.
inline constexpr std::chrono::seconds kChannelOpenLimit{30};

struct Peer;

class HostSession {
public:
    HostSession(std::string session, std::shared_ptr<Peer> peer, DataChannels channels,
                IceRelay relay, base::UnboundedReceiver<ChannelMessage> auth_inbox,
                base::UnboundedReceiver<std::string> lost, std::shared_ptr<H264Track> video_track,
                protocol::CertFingerprint remote_fingerprint);
    HostSession(HostSession&&) noexcept;
    HostSession& operator=(HostSession&&) noexcept;
    ~HostSession();

    const std::string& session() const { return session_; }
    DataChannels& channels() { return channels_; }
    const std::shared_ptr<H264Track>& video_track() const { return video_track_; }

    // Every message of "auth" since the channel was announced, in order; none once closed.
    base::Task<std::optional<std::vector<std::uint8_t>>> recv_auth();
    // The next local candidate line ("candidate:..."); none once closed.
    base::Task<std::optional<std::string>> next_local_candidate();
    // Why the peer connection ended without close_session (it failed, was closed by the
    // client, its association broke, or the peer fell silent); none only if that signal
    // itself is gone.
    base::Task<std::optional<std::string>> peer_lost();
    // One step of the ICE relay (ice_relay.hpp) over the session's route, with the reason
    // the peer connection was lost as the session's own source; a loss that finds a bye
    // already queued on the route is that bye. A failed remote candidate reads
    // "add_ice_candidate" over the cause, as with add_remote_ice.
    base::Task<std::variant<RelayStep, std::string>> relay_step(SessionSignaling& signaling);
    // The peer-lost and auth queues themselves, for waiting on them together with other
    // sources (base::select) before the relay runs.
    base::UnboundedReceiver<std::string>& lost() { return lost_; }
    base::UnboundedReceiver<ChannelMessage>& auth_inbox() { return auth_inbox_; }
    // SHA-256 of the DER of the client's DTLS certificate, already checked against the
    // offer's a=fingerprint during set-up.
    std::optional<protocol::CertFingerprint> remote_fingerprint() const { return fingerprint_; }

private:
    friend base::Task<base::Status> add_remote_ice(const HostSession& session,
                                                   std::string candidate);
    friend base::Task<base::Status> close_session(HostSession session);

    std::string session_;
    std::shared_ptr<Peer> peer_;
    DataChannels channels_;
    IceRelay relay_;
    base::UnboundedReceiver<ChannelMessage> auth_inbox_;
    base::UnboundedReceiver<std::string> lost_;
    bool lost_open_ = true;
    // Stands in for the peer-lost queue once it ends, so that it no longer wins every wait.
    base::UnboundedChannel<std::string> idle_lost_ = base::unbounded_channel<std::string>();
    std::shared_ptr<H264Track> video_track_;
    std::optional<protocol::CertFingerprint> fingerprint_;
};

// For tests on loopback: gather only on these addresses (empty: all), give up on the channels
// after `channel_limit`, and on a peer that falls silent after `silence_limit`.
struct PeerOptions {
    std::vector<std::string> local_addresses;
    std::chrono::milliseconds channel_limit = kChannelOpenLimit;
    std::chrono::milliseconds silence_limit = kPeerSilenceLimit;
};

base::Task<base::Result<HostSession>> accept_session(SessionSignaling& signaling,
                                                     std::string offer_sdp,
                                                     std::vector<IceServer> ice_servers,
                                                     PeerOptions options = {});

// Adds one remote candidate line; errors read "add_ice_candidate" over the cause.
base::Task<base::Status> add_remote_ice(const HostSession& session, std::string candidate);

// Closes the peer connection (channels, transports, ICE) and releases the session. Sends no bye.
base::Task<base::Status> close_session(HostSession session);

} // namespace tarno::transport
