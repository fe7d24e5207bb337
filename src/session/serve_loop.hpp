#pragma once
// The host's one conversation with the signaling server: dial, register, build the ICE server
// list, then one detached session task per offer. There is no reconnect.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/task.hpp"
#include "core/app_handle.hpp"
#include "core/host_state.hpp"
#include "session/setup_gate.hpp"
#include "transport/registration.hpp"
#include "transport/signaling_client.hpp"

namespace tarno::session {

inline constexpr std::string_view kHostTarget = "tarno_host";

// What the serve loop hands to each session; the session owns it alone.
struct SessionContext {
    core::AppHandlePtr app_handle;
    transport::SessionSignaling session_signaling;
    std::string offer_sdp;
    std::vector<transport::IceServer> ice_servers; // a copy, STUN first
    core::SharedAuthState auth;
    core::TrustStorePtr trust;
    std::shared_ptr<core::PromptRegistry> prompts;
    // The session's place among those in set-up or handshake; run_session gives it back once
    // the handshake is over.
    SetupSlot setup_slot;
};

// The body of one session. An error is the session failing to get established.
using SessionRunner = std::function<base::Task<base::Status>(SessionContext)>;

// Runs serve_loop once and logs its end; nothing awaits it and nothing restarts it.
base::Task<void> serve_task(core::AppHandlePtr app, std::string url, SessionRunner run_session);

// Every end is an error: the connect's, "register with signaling" over the registration's,
// or "signaling closed" once the main stream ends.
base::Task<base::Status> serve_loop(core::AppHandlePtr app, std::string url,
                                    SessionRunner run_session);

// Runs one session and logs how it ended.
base::Task<void> session_task(SessionContext context, SessionRunner run_session);

} // namespace tarno::session
