#pragma once
// The host's one conversation with the signaling server: dial, register, build the ICE server
// list, then one detached session task per offer. When it ends, the serve task waits and runs
// a new one.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/task.hpp"
#include "core/app_handle.hpp"
#include "core/host_state.hpp"
#include "session/setup_gate.hpp"
#include "transport/registration.hpp"
#include "transport/signaling_client.hpp"

namespace tarno::session {

using log::kHostTarget;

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

// From dial to `registered`; a server that stays silent longer counts as a failed attempt.
inline constexpr std::chrono::seconds kRegistrationLimit{30};
inline constexpr std::string_view kRegistrationTimedOut = "registration timed out";

// How one serve loop is timed, and what it tells the serve task.
struct ServeLoopOptions {
    base::Clock* clock = &base::steady_clock();
    // Called once the host is registered.
    std::function<void()> on_registered;
};

// Runs serve_loop, logs each end and runs it again after a back-off wait, for the life of the
// runtime; during the wait the host is offline, with the loop's explanation of its end.
// Running sessions are left alone. `unit` yields the jitter in [0, 1) (empty: random).
base::Task<void> serve_task(core::AppHandlePtr app, std::string url, SessionRunner run_session);
base::Task<void> serve_task(core::AppHandlePtr app, std::string url, SessionRunner run_session,
                            base::Clock& clock, std::function<double()> unit);

// Every end is an error, explained for the person at the host: the connect's, "register with
// signaling" over the registration's, "registration timed out", or "signaling closed" once the
// main stream ends. The host is connecting from the dial on, online once registered.
base::Task<base::Status> serve_loop(core::AppHandlePtr app, std::string url,
                                    SessionRunner run_session, ServeLoopOptions options = {});

// After a session ended, its freed memory is handed back at once and again this much later.
inline constexpr std::chrono::seconds kLateHeapRelease{1};

// Runs one session and logs how it ended.
base::Task<void> session_task(SessionContext context, SessionRunner run_session);

} // namespace tarno::session
