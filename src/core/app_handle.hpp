#pragma once
// The only seam between the host core and the desktop shell: emit an event to every
// listener, find the window "main", word the tray entry, reach the managed state and the
// runtime.

#include "base/error.hpp"
#include "base/task.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace tarno::core {

struct HostState;

inline constexpr std::string_view kHostStatusEvent = "tarno://host-status";
inline constexpr std::string_view kTrustPromptEvent = "tarno://trust-prompt";
inline constexpr std::string_view kPromptResolvedEvent = "tarno://prompt-resolved";
inline constexpr std::string_view kReachabilityEvent = "tarno://reachability";

class Window {
public:
    virtual ~Window() = default;
    virtual base::Status show() = 0;
    virtual base::Status hide() = 0;
    virtual base::Status set_focus() = 0;
};

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // The one HostState registered before the shell ran.
    virtual std::shared_ptr<HostState> host_state() = 0;
    // Sends `event` with a JSON payload to every window's page and the app's own listeners.
    virtual base::Status emit(std::string_view event, std::string_view payload_json) = 0;
    // The window labelled "main", or null.
    virtual std::shared_ptr<Window> main_window() = 0;
    // The tooltip of the tray entry (what the platform's tray shows as its name).
    virtual void set_tray_tooltip(std::string text) = 0;
    // The multi-threaded runtime that tasks are spawned on.
    virtual base::Executor executor() = 0;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

// Shows the window "main" and gives it the focus; a missing window or a failure is ignored.
inline void show_main_window(AppHandle& app) {
    if (auto w = app.main_window()) {
        (void)w->show();
        (void)w->set_focus();
    }
}

} // namespace tarno::core
