#pragma once
// The host's one connection to the signaling server: JSON text frames over a WebSocket, moved
// by a pump task that connect_signaling starts. The serve loop sends through the client and
// reads the main stream; each accepted offer gets a SessionSignaling that receives the answer,
// ice and bye messages of its session id and sends on the same connection.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/task.hpp"
#include "protocol/client_message.hpp"
#include "protocol/server_message.hpp"
#include "transport/route_table.hpp"

namespace tarno::transport {

inline constexpr std::string_view kSignalingTarget = "tarno_transport::signaling";
inline constexpr std::string_view kSignalingClosed = "signaling connection closed";

// Discards a message that could not be queued and says why.
base::Error signaling_closed_error(protocol::ClientMessage message);

// A connection that brings nothing for this long, not even the answer to the ping sent halfway
// through, is given up: a server that vanished without closing (a network gone, a machine
// stopped) would otherwise hold the host registered nowhere for good.
inline constexpr std::chrono::seconds kSignalingSilenceLimit{30};

// Said of a connection that ended without a reason of its own.
inline constexpr std::string_view kConnectionLostWords =
    "the connection to the signaling server was lost";

// Why a connection's pump ended, in words for the person at the host. The pump sets it before
// it ends the main stream, so whoever sees that end finds the words here.
class EndWords {
public:
    void set(std::string words) {
        std::lock_guard lock(m_);
        words_ = std::move(words);
    }
    // kConnectionLostWords when the pump gave none.
    std::string get() const {
        std::lock_guard lock(m_);
        return words_.empty() ? std::string(kConnectionLostWords) : words_;
    }

private:
    mutable std::mutex m_;
    std::string words_;
};

// The signaling handle of one session. Dropping it removes its own route; a route that a
// newer handle with the same id has taken over stays.
class SessionSignaling {
public:
    SessionSignaling(protocol::SessionId session, ServerReceiver incoming, ClientSender outgoing,
                     SharedRouteTable routes, std::uint64_t owner);
    SessionSignaling(SessionSignaling&&) noexcept = default;
    SessionSignaling& operator=(SessionSignaling&&) = delete;
    ~SessionSignaling();

    const protocol::SessionId& session() const { return session_; }

    // Only queues: success means the message is in the outgoing queue.
    base::Status send(protocol::ClientMessage message);
    // The next message routed to this session; none once its route is gone and the queue is
    // drained. The end of the pump alone does not end it. One reader at a time.
    base::Task<std::optional<protocol::ServerMessage>> recv();
    // The same queue, for waiting on it together with others (base::select).
    ServerReceiver& incoming() { return incoming_; }

private:
    protocol::SessionId session_;
    ServerReceiver incoming_;
    ClientSender outgoing_;
    SharedRouteTable routes_; // null once moved from
    std::uint64_t owner_;
};

class SignalingClient {
public:
    SignalingClient(ClientSender outgoing, ServerReceiver incoming, SharedRouteTable routes,
                    std::shared_ptr<const EndWords> end, base::JoinHandle<void> pump);
    SignalingClient(SignalingClient&&) noexcept = default;
    SignalingClient& operator=(SignalingClient&&) noexcept = default;

    // Only queues; fails with "signaling connection closed", explained by end_words(), once the
    // pump has ended.
    base::Status send(protocol::ClientMessage message);
    // The next main-stream message; none once the pump has ended and the stream is drained.
    // The serve loop is the only reader.
    base::Task<std::optional<protocol::ServerMessage>> recv();
    // From now on answer, ice and bye for `session` go to the returned handle. An older route
    // of the same id is replaced, so its handle's queue ends once drained.
    SessionSignaling open_session(protocol::SessionId session);
    // Why the connection ended, for the person at the host (see EndWords).
    std::string end_words() const { return end_->get(); }

private:
    ClientSender outgoing_;
    ServerReceiver incoming_;
    SharedRouteTable routes_;
    std::shared_ptr<const EndWords> end_;
    // Never awaited or aborted: dropping the client detaches the pump.
    base::JoinHandle<void> pump_;
};

// Dials `url` ("ws" or "wss", used unchanged) and starts the pump on the calling task's
// runtime. Every failure is "signaling connect to {url}" over the WebSocket client's error,
// explained for the person at the host (an untrusted certificate is named as such, its text
// is not).
base::Task<base::Result<SignalingClient>> connect_signaling(std::string url);

} // namespace tarno::transport
