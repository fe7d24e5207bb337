#pragma once
// The host's one connection to the signaling server: JSON text frames over a WebSocket, moved
// by a pump task that connect_signaling starts. The serve loop sends through the client and
// reads the main stream; each accepted offer gets a SessionSignaling that receives the answer,
// ice and bye messages of its session id and sends on the same connection.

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
                    base::JoinHandle<void> pump);
    SignalingClient(SignalingClient&&) noexcept = default;
    SignalingClient& operator=(SignalingClient&&) noexcept = default;

    // Only queues; fails with "signaling connection closed" once the pump has ended.
    base::Status send(protocol::ClientMessage message);
    // The next main-stream message; none once the pump has ended and the stream is drained.
    // The serve loop is the only reader.
    base::Task<std::optional<protocol::ServerMessage>> recv();
    // From now on answer, ice and bye for `session` go to the returned handle. An older route
    // of the same id is replaced, so its handle's queue ends once drained.
    SessionSignaling open_session(protocol::SessionId session);

private:
    ClientSender outgoing_;
    ServerReceiver incoming_;
    SharedRouteTable routes_;
    // Never awaited or aborted: dropping the client detaches the pump.
    base::JoinHandle<void> pump_;
};

// Dials `url` ("ws" or "wss", used unchanged) and starts the pump on the calling task's
// runtime. Every failure is "signaling connect to {url}" over the WebSocket client's error.
base::Task<base::Result<SignalingClient>> connect_signaling(std::string url);

} // namespace tarno::transport
