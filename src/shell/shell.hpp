#pragma once
// The desktop shell: one native window per configured web view, the embedded page served
// through our own URI scheme, the command bridge between page and host, a tray entry and the
// main loop. This header is all the host sees of it; GTK and WebKit stay in the sources.
//
// Threads: the GTK loop owns the main thread and every widget. AppHandle calls (emit, window
// show/hide/focus, exit) may come from runtime workers and are marshalled onto it.

#include "base/error.hpp"
#include "core/app_handle.hpp"
#include "core/ui_commands.hpp"
#include "shell/app_context.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarno::shell {

class App;

// The page's calls of application commands; false for a name it does not know.
using CommandHandler = std::function<bool(const core::AppHandlePtr&, std::string_view command,
                                          std::string_view args_json, core::Responder)>;
using SetupFn = std::function<base::Status(App&)>;

enum class WindowEventKind : std::uint8_t { close_requested, focused, unfocused };

class WindowEvent {
public:
    explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
    WindowEventKind kind() const { return kind_; }
    // For close_requested: keep the window open.
    void prevent_close() { close_prevented_ = true; }
    bool close_prevented() const { return close_prevented_; }

private:
    WindowEventKind kind_;
    bool close_prevented_ = false;
};

using WindowEventFn = std::function<void(core::Window&, WindowEvent&)>;

struct TrayMenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

struct TraySpec {
    std::string id;
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
    // Whether a primary click opens the menu; the platform's tray host may decide otherwise.
    bool menu_on_left_click = false;
    std::function<void(App&, std::string_view item_id)> on_menu_event;
};

class Builder {
public:
    // Message, confirmation and file dialogs for the page ("plugin:dialog|…").
    Builder& plugin_dialog();
    Builder& manage(std::shared_ptr<core::HostState> state);
    Builder& invoke_handler(CommandHandler handler);
    Builder& setup(SetupFn fn);
    Builder& on_window_event(WindowEventFn fn);

    // Connects to the display and starts the runtime; windows appear when the app launches.
    base::Result<std::shared_ptr<App>> build(AppContext context);

private:
    bool dialog_ = false;
    std::shared_ptr<core::HostState> state_;
    CommandHandler handler_;
    SetupFn setup_;
    WindowEventFn window_event_;
};

class App final : public core::AppHandle, public std::enable_shared_from_this<App> {
public:
    struct Impl;
    explicit App(std::unique_ptr<Impl> impl);
    ~App() override;

    std::shared_ptr<core::HostState> host_state() override;
    base::Status emit(std::string_view event, std::string_view payload_json) override;
    std::shared_ptr<core::Window> main_window() override;
    // Every tray entry's (any thread).
    void set_tray_tooltip(std::string text) override;
    base::Executor executor() override;

    // Registers a tray entry with its menu (main thread).
    base::Status add_tray(TraySpec spec);
    // Ends the main loop with `code` (any thread).
    void exit(int code);

    // Creates the configured windows and runs the set-up step (main thread, once).
    base::Status launch();
    // launch() if not done, then the main loop until exit(); returns the exit code. Stops the
    // runtime before returning.
    int run();
    // Stops the runtime, dropping every task (main thread, outside any task). The tasks hold
    // this handle, so an app whose runtime still runs is never destroyed.
    void shutdown();

    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tarno::shell
