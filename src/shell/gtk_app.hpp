#pragma once
// The state behind App on GTK 3 and WebKitGTK 4.1: its windows, trays and the pages'
// listeners. Shared by the shell's sources and its test access (shell/testing); main thread
// only, as everything of GTK.

#include "base/runtime.hpp"
#include "shell/bridge.hpp"
#include "shell/shell.hpp"

#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarno::shell {

// One pending answer to a page call (gtk_shell.cpp).
class PageReply;
using ReplyPtr = std::shared_ptr<PageReply>;

struct WebWindow final : core::Window, std::enable_shared_from_this<WebWindow> {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    App::Impl* impl = nullptr;

    base::Status show() override;
    base::Status hide() override;
    base::Status set_focus() override;
};

struct Tray {
    TraySpec spec;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::vector<std::pair<std::string, GtkWidget*>> items;
    App* app = nullptr;
};

struct App::Impl {
    AppContext ctx;
    std::shared_ptr<core::HostState> state;
    CommandHandler handler;
    SetupFn setup;
    WindowEventFn window_event;
    bool dialog = false;

    std::unique_ptr<base::Runtime> runtime;
    base::Executor executor;
    App* self = nullptr;

    WebKitWebContext* web_context = nullptr;
    // Filled by launch() on the main thread before any task runs; never changed afterwards.
    std::vector<std::shared_ptr<WebWindow>> windows;
    std::vector<std::unique_ptr<Tray>> trays;
    ListenerRegistry listeners;
    bool launched = false;
    std::atomic<bool> closed{false};
    std::optional<int> exit_code;

    explicit Impl(AppContext c) : ctx(std::move(c)) {}
    ~Impl() {
        for (auto& w : windows) {
            if (w->window)
                gtk_widget_destroy(w->window);
            w->window = nullptr;
            w->view = nullptr;
        }
        for (auto& t : trays) {
            if (t->indicator)
                g_object_unref(t->indicator);
            if (t->menu)
                gtk_widget_destroy(t->menu);
        }
        if (web_context)
            g_object_unref(web_context);
    }

    std::shared_ptr<App> app() { return self->shared_from_this(); }
    WebWindow* find(std::string_view label) {
        for (auto& w : windows)
            if (w->label == label)
                return w.get();
        return nullptr;
    }

    void create_window(const WindowConfig& wc);
    void handle_call(WebWindow& win, JSCValue* message, WebKitScriptMessageReply* reply);
    void run_plugin(WebWindow& win, const std::string& cmd, JSCValue* args, const ReplyPtr& reply);
    void run_dialog(WebWindow& win, const std::string& cmd, JSCValue* args, const ReplyPtr& reply);
    void dispatch_event(const std::string& event, const std::string& payload);
};

} // namespace tarno::shell
