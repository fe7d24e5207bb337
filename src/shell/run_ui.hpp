#pragma once
// The desktop start: HostState, the shell with its window "main", tray and command handler,
// the password rotation and the serve task, then the main loop for the life of the process.

#include "base/error.hpp"
#include "base/task.hpp"
#include "core/app_handle.hpp"
#include "shell/shell.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarno::shell {

// Makes the serve task for the signaling URL; app_setup spawns it after the rotation task.
using ServeTaskFn = std::function<base::Task<void>(core::AppHandlePtr app, std::string url)>;

// Start-up errors (data directory, identity, trust store, first password) return; the shell's
// fatal paths exit with status 101; "Quit" returns success.
base::Status run_ui(ServeTaskFn serve_task);

// Everything of run_ui before the main loop: the app, built but not yet launched.
base::Result<std::shared_ptr<App>> build_ui(ServeTaskFn serve_task);

// The shell's set-up step: the tray, then the rotation task and the serve task.
base::Status app_setup(App& app, const std::string& signaling_url, const ServeTaskFn& serve_task);
void on_tray_menu_event(App& app, std::string_view item_id);
// A close request hides the window instead.
void hide_on_close(core::Window& window, WindowEvent& event);

// Builds the application description on its own thread with an 8 MiB stack.
AppContext context_on_startup_thread(UiAssets assets);

} // namespace tarno::shell
