// The serve task: one serve loop after another, with a back-off wait between them, so that a
// server restart or a network drop does not leave the host unreachable until it is restarted.

#include <optional>
#include <utility>

#include "base/log.hpp"
#include "session/backoff.hpp"
#include "session/serve_loop.hpp"

namespace tarno::session {

namespace {

// A connection that stayed registered this long starts the back-off afresh.
constexpr std::chrono::seconds kStableConnection{60};

} // namespace

base::Task<void> serve_task(core::AppHandlePtr app, std::string url, SessionRunner run_session,
                            base::Clock& clock, std::function<double()> unit) {
    Backoff backoff(std::move(unit));
    for (unsigned attempt = 1;; ++attempt) {
        std::optional<base::Clock::TimePoint> registered_at;
        ServeLoopOptions options{&clock, [&] { registered_at = clock.now(); }};
        auto result = co_await serve_loop(app, url, run_session, std::move(options));
        if (!result.ok())
            log::error(kHostTarget, "serve loop ended",
                       {log::report_field("error", result.error().full())});
        if (registered_at && clock.now() - *registered_at >= kStableConnection) {
            backoff.reset();
            attempt = 1;
        }
        const auto wait = backoff.next();
        // The deadline comes before the log line: whoever reads the line may move the clock.
        const auto deadline = clock.now() + wait;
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
