#pragma once
// The only gate of a session: the client's first message on "auth", the decision (its pin, or
// the session password and the person's answer to the trust prompt) and the one reply.
// Nothing is streamed, injected or listed for the client before the reply `accepted`.

#include <chrono>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "protocol/auth_message.hpp"
#include "session/serve_loop.hpp"
#include "transport/data_channel.hpp"
#include "transport/peer_session.hpp"

namespace tarno::session {

inline constexpr std::chrono::seconds kClientHelloLimit{15};

// The granted rights, exactly as the `accepted` reply carried them.
struct GrantedRights {
    bool unattended = false;
    protocol::Permissions permissions;
};

// One reply as compact JSON in one text message.
base::Status send_auth_message(transport::DataChannel& channel, protocol::AuthMessage message);

// Waits for the first "auth" message, decides and replies. An error ends the session; a
// rejection is an error after its reply went out.
base::Task<base::Result<GrantedRights>> auth_handshake(transport::HostSession& session,
                                                       transport::DataChannel reply,
                                                       SessionContext& context,
                                                       base::Clock& clock = base::steady_clock());

} // namespace tarno::session
