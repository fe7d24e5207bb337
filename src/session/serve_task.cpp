// The serve task: one serve loop after another, with a back-off wait between them, so that a
// server restart or a network drop does not leave the host unreachable until it is restarted.
// Between them the host is offline, and the window says why and when it tries again.

#include <optional>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "core/reachability.hpp"
#include "session/backoff.hpp"
#include "session/serve_loop.hpp"

namespace tarno::session {

namespace {

// A connection that stayed registered this long starts the back-off afresh.
constexpr std::chrono::seconds kStableConnection{60};

// For an end that did not say why; every step explains its own failures.
constexpr std::string_view kUnexplained = "the signaling server could not be used";

} // namespace

base::Task<void> serve_task(core::AppHandlePtr app, std::string url, SessionRunner run_session,
                            base::Clock& clock, std::function<double()> unit) {
    Backoff backoff(std::move(unit));
    for (unsigned attempt = 1;; ++attempt) {
        std::optional<base::Clock::TimePoint> registered_at;
        ServeLoopOptions options{&clock, [&] { registered_at = clock.now(); }};
        auto result = co_await serve_loop(app, url, run_session, std::move(options));
        std::string_view reason = kUnexplained;
        if (!result.ok()) {
            log::error(kHostTarget, "serve loop ended",
                       {log::report_field("error", result.error().full())});
            if (!result.error().explanation().empty())
                reason = result.error().explanation();
        }
        if (registered_at && clock.now() - *registered_at >= kStableConnection) {
            backoff.reset();
            attempt = 1;
        }
        const auto wait = backoff.next();
        // The deadline and the state that shows it come before the log line: whoever reads the
        // line may move the clock.
        const auto deadline = clock.now() + wait;
        core::set_reachability(*app, core::Reachability::offline(reason, clock, deadline));
        log::info(kHostTarget, "reconnecting to signaling",
                  {log::field("attempt", attempt), log::field("wait_ms", wait.count())});
        co_await clock.sleep_until(deadline);
    }
}

base::Task<void> serve_task(core::AppHandlePtr app, std::string url, SessionRunner run_session) {
    return serve_task(std::move(app), std::move(url), std::move(run_session), base::steady_clock(),
                      {});
}

} // namespace tarno::session
