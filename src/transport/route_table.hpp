#pragma once
// The queues of one signaling connection and the table that tells the pump which session a
// server message belongs to.
//
//   outgoing queue  ClientMessage   senders: SignalingClient, every SessionSignaling  -> pump
//   main stream     ServerMessage   sender: pump          -> SignalingClient
//   session queue   ServerMessage   sender: a RouteTable entry -> that SessionSignaling
//
// All are unbounded: no sender ever waits for a slow reader.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/channel.hpp"
#include "base/poison_mutex.hpp"
#include "protocol/client_message.hpp"
#include "protocol/server_message.hpp"

namespace tarno::transport {

using ServerSender = base::UnboundedSender<protocol::ServerMessage>;
using ServerReceiver = base::UnboundedReceiver<protocol::ServerMessage>;
using ClientSender = base::UnboundedSender<protocol::ClientMessage>;
using ClientReceiver = base::UnboundedReceiver<protocol::ClientMessage>;

// SipHash-1-3 under a key drawn when the table is made, so that session ids chosen by the
// server cannot be crafted to collide.
class SeededHash {
public:
    SeededHash();
    std::size_t operator()(std::string_view text) const;

private:
    std::array<std::uint64_t, 2> key_;
};

// One route: the sender of a session's queue and the number of the handle that opened it, so
// that an older handle's drop leaves a newer handle's route alone.
struct Route {
    ServerSender sender;
    std::uint64_t owner = 0;
};

struct RouteMap {
    std::unordered_map<std::string, Route, SeededHash> routes;
    std::uint64_t next_owner = 1;
};

// A short blocking lock, held for one insertion, lookup or removal and never across a wait.
using RouteTable = base::PoisonMutex<RouteMap>;
using SharedRouteTable = std::shared_ptr<RouteTable>;

SharedRouteTable make_route_table();

// A clone of the sender of the message's session queue: only for answer, ice and bye whose
// session id (compared byte for byte) has a route. None also when the lock is poisoned.
std::optional<ServerSender> route_for(const protocol::ServerMessage& message, RouteTable& table);

} // namespace tarno::transport
