#include "transport/ice_relay.hpp"

#include "transport/peer_pipeline.hpp"

namespace tarno::transport {

IceRelay::IceRelay(std::shared_ptr<Peer> peer,
                   base::UnboundedReceiver<std::string> local_candidates)
    : peer_(std::move(peer)), local_candidates_(std::move(local_candidates)) {}

IceRelay::IceRelay(IceRelay&&) noexcept = default;
IceRelay& IceRelay::operator=(IceRelay&&) noexcept = default;
IceRelay::~IceRelay() = default;

base::Task<std::optional<std::string>> IceRelay::next_local_candidate() {
    return local_candidates_.recv();
}

base::Task<base::Status> IceRelay::add_remote(const std::string& line) const {
    return add_candidate(peer_->webrtc, line);
}

base::Task<RelayStep> IceRelay::on_signaling(std::optional<protocol::ServerMessage> message) {
    if (!message)
        co_return RelayStep{RelayStep::Kind::signaling_closed, {}, std::nullopt};
    if (auto* ice = std::get_if<protocol::ServerMessage::Ice>(&message->value)) {
        auto added = co_await add_candidate(peer_->webrtc, ice->candidate);
        co_return RelayStep{RelayStep::Kind::remote_candidate, std::move(added), std::nullopt};
    }
    if (std::holds_alternative<protocol::ServerMessage::Bye>(message->value))
        co_return RelayStep{RelayStep::Kind::bye, {}, std::nullopt};
    co_return RelayStep{RelayStep::Kind::other, {}, std::move(message)};
}

std::optional<RelayStep> IceRelay::on_local(SessionSignaling& signaling,
                                            std::optional<std::string> line) {
    if (!line) {
        candidates_open_ = false;
        return std::nullopt;
    }
    auto sent = signaling.send(protocol::ClientMessage{
        protocol::ClientMessage::Ice{signaling.session(), std::move(*line)}});
    return RelayStep{RelayStep::Kind::local_candidate, std::move(sent), std::nullopt};
}

} // namespace tarno::transport
