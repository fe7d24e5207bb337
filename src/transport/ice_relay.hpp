#pragma once
// The ICE relay of one peer session: remote candidates routed to the session go to the peer
// connection, local ones go out as ice messages. Set-up and the established session both run
// it, each waiting on one more source of its own, and each with its own end rules.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/select.hpp"
#include "base/task.hpp"
#include "protocol/server_message.hpp"
#include "transport/signaling_client.hpp"

namespace tarno::transport {

struct Peer;

// What one relay step saw, after doing its part; the caller decides whether to go on.
struct RelayStep {
    enum class Kind {
        remote_candidate, // applied to the peer connection; `status` says how that went
        local_candidate,  // queued as an ice message; `status` says how that went
        signaling_closed, // the session's route ended
        bye,
        other, // any other message of the route (an answer too), in `message`
    } kind;
    base::Status status;
    std::optional<protocol::ServerMessage> message;
};

class IceRelay {
public:
    IceRelay(std::shared_ptr<Peer> peer, base::UnboundedReceiver<std::string> local_candidates);
    IceRelay(IceRelay&&) noexcept;
    IceRelay& operator=(IceRelay&&) noexcept;
    ~IceRelay();

    // Waits for the next of the session's route, the local candidates and `events`. An item
    // of `events` (none: it ended) comes back as it is; the end of the local candidates is no
    // step of its own (the peer holds their sender).
    template <class T>
    base::Task<std::variant<RelayStep, std::optional<T>>> step(SessionSignaling& signaling,
                                                               base::UnboundedReceiver<T>& events);

    // The next local candidate line, for a caller that forwards them itself.
    base::Task<std::optional<std::string>> next_local_candidate();
    // Adds one remote candidate line to the peer connection.
    base::Task<base::Status> add_remote(const std::string& line) const;

private:
    base::Task<RelayStep> on_signaling(std::optional<protocol::ServerMessage> message);
    std::optional<RelayStep> on_local(SessionSignaling& signaling, std::optional<std::string> line);

    std::shared_ptr<Peer> peer_;
    base::UnboundedReceiver<std::string> local_candidates_;
    bool candidates_open_ = true;
    // Stands in for the local candidates once they end, so that they no longer win every wait.
    base::UnboundedChannel<std::string> idle_ = base::unbounded_channel<std::string>();
};

template <class T>
base::Task<std::variant<RelayStep, std::optional<T>>>
IceRelay::step(SessionSignaling& signaling, base::UnboundedReceiver<T>& events) {
    for (;;) {
        auto& candidates = candidates_open_ ? local_candidates_ : idle_.receiver;
        auto next = co_await base::select(signaling.incoming(), candidates, events);
        if (next.index() == 0)
            co_return co_await on_signaling(std::move(std::get<0>(next)));
        if (next.index() == 1) {
            if (auto seen = on_local(signaling, std::move(std::get<1>(next))))
                co_return std::move(*seen);
            continue;
        }
        co_return std::variant<RelayStep, std::optional<T>>(std::in_place_index<1>,
                                                            std::move(std::get<2>(next)));
    }
}

} // namespace tarno::transport
