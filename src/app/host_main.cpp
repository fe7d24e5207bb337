#include "app/host_main.hpp"

#include "base/fd_io.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/text_forms.hpp"
#include "core/data_dir.hpp"
#include "core/identity.hpp"
#include "media/capture_selftest.hpp"
#include "session/run_session.hpp"
#include "session/serve_loop.hpp"
#include "shell/run_ui.hpp"
#include "transport/peer_warm_up.hpp"

#include <csignal>
#include <fmt/format.h>
#include <unistd.h>

namespace tarno::app {

namespace {

base::Status info_mode() {
    const auto dir = core::data_dir();
    TARNO_CHECK(core::create_data_dir(dir));
    TARNO_TRY(auto identity, core::load_or_create_identity(dir));
    const auto host_id = core::host_id_from_fingerprint(identity.fingerprint);
    (void)base::write_all(STDOUT_FILENO, fmt::format("host id: {}\nfingerprint: {}\n",
                                                     base::format_triplet(host_id),
                                                     base::colon_hex(identity.fingerprint)));
    return {};
}

base::Status capture_mode(const std::vector<std::string>& args) {
    // Its own single-threaded runtime on this thread, dropped before the result returns.
    auto runtime = base::Runtime::current_thread();
    if (!runtime)
        return std::move(runtime).error();
    auto result = (*runtime)->block_on(media::capture_selftest(args));
    if (!result)
        return base::Error("the capture self-test ended abnormally");
    return std::move(result).value();
}

base::Status ui_mode() {
    // Beside the window's start, so that the first offer finds the peer stack ready.
    transport::PeerStackWarmUp warm_up;
    return shell::run_ui([](core::AppHandlePtr app, std::string url) {
        return session::serve_task(std::move(app), std::move(url), session::run_session);
    });
}

} // namespace

base::Status host_main(const std::vector<std::string>& args) {
    if (args.size() < 2)
        return ui_mode();
    const std::string& mode = args[1];
    if (mode == "info")
        return info_mode();
    if (mode == "capture")
        return capture_mode({args.begin() + 2, args.end()});
    log::warn(log::kHostTarget, "unknown subcommand — launching UI anyway",
              {log::field("arg", mode)});
    return ui_mode();
}

int run_process(int argc, char** argv) {
    // A closed standard output (a pipe whose reader went) must cost a line, not the process:
    // writes then fail with EPIPE, and the logger drops what it cannot write.
    std::signal(SIGPIPE, SIG_IGN);
    log::install(log::config_from_env());
    std::vector<std::string> args(argv, argv + argc);
    base::Status result = host_main(args);
    if (result.ok())
        return 0;
    (void)base::write_all(STDERR_FILENO,
                          result.error().report()); // nothing to do if stderr is gone
    return 1;
}

} // namespace tarno::app
