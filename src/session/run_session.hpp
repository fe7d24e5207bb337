#pragma once
// The body of one remote session: the peer connection, the handshake, then the wiring of the
// granted rights (monitor list, video, input, clipboard; ctrl and chat always), the ICE relay
// and the end sequence.

#include <string_view>

#include "base/error.hpp"
#include "base/task.hpp"
#include "session/serve_loop.hpp"

namespace tarno::session {

// The only error is a failed set-up ("establish host session"), after which the client is
// sent a bye at once; every later failure ends the session with success after it has been
// logged.
base::Task<base::Status> run_session(SessionContext context);

} // namespace tarno::session
