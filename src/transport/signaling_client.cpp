#include "transport/signaling_client.hpp"

#include <utility>

namespace tarno::transport {

namespace {

base::Status queue(ClientSender& outgoing, protocol::ClientMessage message) {
    if (outgoing.is_closed())
        return signaling_closed_error(std::move(message));
    // The pump may end in between; the message is then dropped by the queue itself.
    if (!outgoing.send(std::move(message)))
        return base::Error(std::string(kSignalingClosed));
    return {};
}

} // namespace

base::Error signaling_closed_error(protocol::ClientMessage message) {
    (void)message;
    return base::Error(std::string(kSignalingClosed));
}

SessionSignaling::SessionSignaling(protocol::SessionId session, ServerReceiver incoming,
                                   ClientSender outgoing, SharedRouteTable routes,
                                   std::uint64_t owner)
    : session_(std::move(session)), incoming_(std::move(incoming)), outgoing_(std::move(outgoing)),
      routes_(std::move(routes)), owner_(owner) {}

SessionSignaling::~SessionSignaling() {
    if (!routes_)
        return;
    // The removed sender is dropped under the lock; that only wakes our own receiver.
    auto guard = routes_->lock();
    if (!guard.ok())
        return;
    auto& routes = (*guard)->routes;
    auto it = routes.find(session_.value);
    if (it != routes.end() && it->second.owner == owner_)
        routes.erase(it);
}

base::Status SessionSignaling::send(protocol::ClientMessage message) {
    return queue(outgoing_, std::move(message));
}

base::Task<std::optional<protocol::ServerMessage>> SessionSignaling::recv() {
    return incoming_.recv();
}

SignalingClient::SignalingClient(ClientSender outgoing, ServerReceiver incoming,
                                 SharedRouteTable routes, std::shared_ptr<const EndWords> end,
                                 base::JoinHandle<void> pump)
    : outgoing_(std::move(outgoing)), incoming_(std::move(incoming)), routes_(std::move(routes)),
      end_(std::move(end)), pump_(std::move(pump)) {}

base::Status SignalingClient::send(protocol::ClientMessage message) {
    auto queued = queue(outgoing_, std::move(message));
    if (!queued.ok())
        return std::move(queued).error().explained(end_words());
    return queued;
}

base::Task<std::optional<protocol::ServerMessage>> SignalingClient::recv() {
    return incoming_.recv();
}

SessionSignaling SignalingClient::open_session(protocol::SessionId session) {
    auto [tx, rx] = base::unbounded_channel<protocol::ServerMessage>();
    std::uint64_t owner = 0;
    {
        auto guard = routes_->lock();
        if (guard.ok()) {
            auto& map = **guard;
            owner = map.next_owner++;
            // Replacing drops the older sender, which ends the older handle's queue.
            map.routes.insert_or_assign(session.value, Route{std::move(tx), owner});
        } else {
            // No route: the new sender goes at once, so this handle's queue is already ended.
            ServerSender dropped(std::move(tx));
        }
    }
    return SessionSignaling(std::move(session), std::move(rx), outgoing_, routes_, owner);
}

} // namespace tarno::transport
