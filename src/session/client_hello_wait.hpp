#pragma once
// The wait for the client's first message on "auth", and what becomes of later ones.

#include <cstdint>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "transport/peer_session.hpp"
#include "transport/signaling_client.hpp"

namespace tarno::session {

// The first message on "auth" within kClientHelloLimit. A session that cannot send one any
// more ends at once: "auth channel closed before ClientHello", "peer connection lost before
// ClientHello: {reason}", or "peer said Bye before ClientHello". Candidates the client
// trickles meanwhile are applied, as the relay would.
base::Task<base::Result<std::vector<std::uint8_t>>>
first_auth_message(transport::HostSession& session, transport::SessionSignaling& signaling,
                   base::Clock& clock);

// Only the first message on "auth" is read: from now on the others are dropped as they come
// (DEBUG), and those already queued go at once, so a client cannot pile them up.
void drop_later_auth_messages(transport::HostSession& session, transport::DataChannel& auth);

} // namespace tarno::session
