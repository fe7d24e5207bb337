#include "shell/run_ui.hpp"

#include "core/startup.hpp"
#include "core/status.hpp"
#include "core/ui_commands.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

namespace tarno::shell {

namespace {

constexpr size_t kStartupStack = 8 * 1024 * 1024;

// Ends the process without running exit handlers: threads that started beside the window
// (the peer stack's warm-up) may still be using what those handlers tear down.
[[noreturn]] void end_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    end_process(101);
}

struct StartupJob {
    UiAssets assets;
    std::optional<AppContext> context;
    std::optional<std::string> failure;
};

void* context_thread_main(void* arg) {
    auto* job = static_cast<StartupJob*>(arg);
    try {
        job->context.emplace(generated_context(job->assets));
    } catch (const std::exception& e) {
        job->failure = e.what();
    } catch (...) {
        job->failure = "unknown failure";
    }
    return nullptr;
}

} // namespace

AppContext context_on_startup_thread(UiAssets assets) {
    StartupJob job{assets, std::nullopt, std::nullopt};
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kStartupStack) != 0 ||
        pthread_create(&thread, &attr, context_thread_main, &job) != 0)
        fatal("unable to create thread with 8MiB stack");
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    if (job.failure)
        fatal("the generated application context panicked during its creation: " + *job.failure);
    return std::move(*job.context);
}

void on_tray_menu_event(App& app, std::string_view item_id) {
    if (item_id == "show") {
        core::show_main_window(app);
    } else if (item_id == "quit") {
        app.exit(0);
    }
}

void hide_on_close(core::Window& window, WindowEvent& event) {
    if (event.kind() != WindowEventKind::close_requested)
        return;
    (void)window.hide();
    event.prevent_close();
}

base::Status app_setup(App& app, const std::string& signaling_url, const ServeTaskFn& serve_task) {
    TraySpec tray{
        .id = "tarno-host-tray",
        .tooltip = "Tarno Host",
        .menu = {{"show", "Show", true}, {"quit", "Quit", true}},
        .menu_on_left_click = false,
        .on_menu_event = on_tray_menu_event,
    };
    TARNO_CHECK(app.add_tray(std::move(tray)));
    core::AppHandlePtr handle = app.shared_from_this();
    (void)base::spawn(app.executor(), core::password_rotation_task(handle));
    if (serve_task)
        (void)base::spawn(app.executor(), serve_task(handle, signaling_url));
    return {};
}

base::Result<std::shared_ptr<App>> build_ui(ServeTaskFn serve_task) {
    TARNO_TRY(auto state, core::build_host_state());
    std::string url = core::signaling_url();

    Builder builder;
    builder.plugin_dialog()
        .manage(state)
        .invoke_handler(core::invoke_handler)
        .setup([url = std::move(url), serve_task = std::move(serve_task)](App& app) {
            return app_setup(app, url, serve_task);
        })
        .on_window_event(hide_on_close);

    AppContext context = context_on_startup_thread(embedded_ui_assets());
    auto app = builder.build(std::move(context));
    if (!app.ok())
        fatal("error while building the shell: " + app.error().display());
    return std::move(app).value();
}

base::Status run_ui(ServeTaskFn serve_task) {
    TARNO_TRY(auto app, build_ui(std::move(serve_task)));
    const int code = app->run();
    if (code != 0)
        end_process(code);
    return {};
}

} // namespace tarno::shell
