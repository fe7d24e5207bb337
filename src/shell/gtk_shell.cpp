// The shell on GTK 3 and WebKitGTK 4.1: windows with one web view each, the "tarno" scheme
// that serves the embedded assets, the script message handler that carries the page's calls,
// events as evaluated script, the AppIndicator tray and the dialogs.
//
// Every GTK and WebKit call happens on the main thread. Work that arrives from runtime
// workers (emit, window show/hide/focus, late command answers, exit) is queued onto the main
// context with on_main(); closures hold weak references, so a queued call after shutdown
// does nothing.

#include "shell/shell.hpp"

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/host_state.hpp"
#include "protocol/json_writer.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk_app.hpp"

#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <optional>

namespace tarno::shell {

namespace {

constexpr std::string_view kTarget = "tarno_host::shell";
constexpr const char* kBridgeName = "tarno";

void on_main(std::function<void()> fn) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

} // namespace

// One pending answer to a page call. The reply objects belong to the main thread: answering
// and releasing both happen there, whichever thread drops the last reference.
class PageReply {
public:
    PageReply(WebKitScriptMessageReply* reply, JSCContext* ctx)
        : reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
    PageReply(const PageReply&) = delete;
    ~PageReply() {
        auto* reply = reply_;
        auto* ctx = ctx_;
        auto release = [reply, ctx] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(ctx);
        };
        if (g_main_context_is_owner(g_main_context_default()))
            release();
        else
            on_main(release);
    }

    // Main thread. Success carries the JSON text of the answer, which the page parses.
    void finish(const core::CommandResult& r) {
        if (done_)
            return;
        done_ = true;
        if (r.ok()) {
            JSCValue* v = jsc_value_new_string(ctx_, r.value().c_str());
            webkit_script_message_reply_return_value(reply_, v);
            g_object_unref(v);
        } else {
            webkit_script_message_reply_return_error_message(reply_, r.error().display().c_str());
        }
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* ctx_;
    bool done_ = false;
};

namespace {

std::string to_std(char* owned) {
    std::string s = owned ? owned : "";
    g_free(owned);
    return s;
}

// A property of a JS object: its text, or none when absent or not a string.
std::optional<std::string> string_prop(JSCValue* obj, const char* name) {
    if (!obj || !jsc_value_is_object(obj))
        return std::nullopt;
    JSCValue* v = jsc_value_object_get_property(obj, name);
    std::optional<std::string> out;
    if (jsc_value_is_string(v))
        out = to_std(jsc_value_to_string(v));
    g_object_unref(v);
    return out;
}

std::optional<double> number_prop(JSCValue* obj, const char* name) {
    if (!obj || !jsc_value_is_object(obj))
        return std::nullopt;
    JSCValue* v = jsc_value_object_get_property(obj, name);
    std::optional<double> out;
    if (jsc_value_is_number(v))
        out = jsc_value_to_double(v);
    g_object_unref(v);
    return out;
}

bool bool_prop(JSCValue* obj, const char* name) {
    if (!obj || !jsc_value_is_object(obj))
        return false;
    JSCValue* v = jsc_value_object_get_property(obj, name);
    bool out = jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
    g_object_unref(v);
    return out;
}

base::Error bad_arg(std::string_view command, std::string_view key, std::string_view why) {
    return base::Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, why));
}

std::string json_string(std::string_view s) {
    std::string out;
    protocol::write_string_value(out, s);
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Windows: their calls from any thread run on the main one.

base::Status WebWindow::show() {
    on_main([w = weak_from_this()] {
        if (auto s = w.lock(); s && s->window)
            gtk_widget_show(s->window);
    });
    return {};
}

base::Status WebWindow::hide() {
    on_main([w = weak_from_this()] {
        if (auto s = w.lock(); s && s->window)
            gtk_widget_hide(s->window);
    });
    return {};
}

base::Status WebWindow::set_focus() {
    on_main([w = weak_from_this()] {
        if (auto s = w.lock(); s && s->window)
            gtk_window_present(GTK_WINDOW(s->window));
    });
    return {};
}

// ---------------------------------------------------------------------------------------------
// Assets, navigation, calls.

namespace {

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    const char* raw = webkit_uri_scheme_request_get_path(request);
    const std::string path = raw ? raw : "";
    auto bytes = impl->ctx.assets.get(path);
    int status = 200;
    std::string_view type = mime_type(path);
    if (!bytes) {
        static constexpr std::string_view kMissing = "not found";
        bytes.emplace(kMissing.begin(), kMissing.end());
        status = 404;
        type = "text/plain";
    }
    GBytes* body = g_bytes_new(bytes->data(), bytes->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
    webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, std::string(type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", std::string(type).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

// The web view never leaves our own content: other URLs, dropped files, links and
// window.open are all refused here.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    if (uri && is_app_content(uri))
        return FALSE;
    log::debug(kTarget, "navigation refused", {log::field("uri", uri ? uri : "")});
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* win = static_cast<WebWindow*>(data);
    win->impl->handle_call(*win, message, reply);
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* win = static_cast<WebWindow*>(data);
    if (event == WEBKIT_LOAD_COMMITTED)
        win->impl->listeners.clear_window(win->label);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* win = static_cast<WebWindow*>(data);
    if (!win->impl->window_event)
        return FALSE;
    WindowEvent event(WindowEventKind::close_requested);
    win->impl->window_event(*win, event);
    return event.close_prevented();
}

gboolean on_focus_change(GtkWidget*, GdkEventFocus* focus, gpointer data) {
    auto* win = static_cast<WebWindow*>(data);
    if (win->impl->window_event) {
        WindowEvent event(focus->in ? WindowEventKind::focused : WindowEventKind::unfocused);
        win->impl->window_event(*win, event);
    }
    return FALSE;
}

} // namespace

void App::Impl::create_window(const WindowConfig& wc) {
    auto win = std::make_shared<WebWindow>();
    win->label = wc.label;
    win->impl = this;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content,
                     (std::string("script-message-with-reply-received::") + kBridgeName).c_str(),
                     G_CALLBACK(on_script_message), win.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeName,
                                                                           nullptr);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), win.get());

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
    if (wc.min_width || wc.min_height) {
        GdkGeometry hints{};
        hints.min_width = wc.min_width.value_or(0);
        hints.min_height = wc.min_height.value_or(0);
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), wc.decorations);
    gtk_window_set_deletable(GTK_WINDOW(window), wc.closable);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), wc.skip_taskbar);
    gtk_window_set_keep_above(GTK_WINDOW(window), wc.always_on_top);
    gtk_window_set_accept_focus(GTK_WINDOW(window), wc.focusable);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), win.get());
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_change), win.get());
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_change), win.get());

    win->window = window;
    win->view = view;
    windows.push_back(win);

    webkit_web_view_load_uri(view, app_url(wc.url).c_str());
    if (wc.visible) {
        gtk_widget_show_all(window);
        if (wc.focus)
            gtk_window_present(GTK_WINDOW(window));
    } else {
        gtk_widget_show(GTK_WIDGET(view));
    }
}

void App::Impl::handle_call(WebWindow& win, JSCValue* message, WebKitScriptMessageReply* reply) {
    auto answer = std::make_shared<PageReply>(reply, jsc_value_get_context(message));
    const std::string cmd = string_prop(message, "cmd").value_or("");
    const char* uri = webkit_web_view_get_uri(win.view);
    if (!bridge_accepts(win.label, uri ? uri : "")) {
        log::debug(kTarget, "call refused",
                   {log::field("window", win.label), log::field("command", cmd)});
        return answer->finish(base::Error(command_not_found(cmd)));
    }

    JSCValue* args =
        jsc_value_is_object(message) ? jsc_value_object_get_property(message, "args") : nullptr;
    if (cmd.starts_with("plugin:")) {
        if (!command_allowed(ctx.permissions.grants, cmd, win.label, true))
            answer->finish(
                base::Error(fmt::format("{} not allowed on window \"{}\"", cmd, win.label)));
        else
            run_plugin(win, cmd, args, answer);
    } else {
        std::string args_json = "{}";
        if (args && jsc_value_is_object(args))
            args_json = to_std(jsc_value_to_json(args, 0));
        core::Responder respond = [answer](core::CommandResult r) {
            if (g_main_context_is_owner(g_main_context_default()))
                return answer->finish(r);
            on_main([answer, r = std::move(r)] { answer->finish(r); });
        };
        if (!handler || !handler(app(), cmd, args_json, respond))
            answer->finish(base::Error(command_not_found(cmd)));
    }
    if (args)
        g_object_unref(args);
}

void App::Impl::run_plugin(WebWindow& win, const std::string& cmd, JSCValue* args,
                           const ReplyPtr& reply) {
    if (cmd == "plugin:event|listen") {
        auto event = string_prop(args, "event");
        auto handler_id = number_prop(args, "handler");
        if (!event)
            return reply->finish(bad_arg("listen", "event", "expected a string"));
        if (!handler_id || *handler_id < 0)
            return reply->finish(bad_arg("listen", "handler", "expected a number"));
        auto id = listeners.add(win.label, *event, static_cast<std::uint32_t>(*handler_id));
        return reply->finish(std::to_string(id));
    }
    if (cmd == "plugin:event|unlisten") {
        auto event = string_prop(args, "event");
        auto id = number_prop(args, "eventId");
        if (!event)
            return reply->finish(bad_arg("unlisten", "event", "expected a string"));
        if (!id)
            return reply->finish(bad_arg("unlisten", "eventId", "expected a number"));
        listeners.remove(win.label, *event, static_cast<std::uint32_t>(*id));
        return reply->finish(std::string("null"));
    }
    if (cmd.starts_with("plugin:dialog|") && dialog)
        return run_dialog(win, cmd, args, reply);
    reply->finish(base::Error(command_not_found(cmd)));
}

void App::Impl::run_dialog(WebWindow& win, const std::string& cmd, JSCValue* args,
                           const ReplyPtr& reply) {
    GtkWindow* parent = GTK_WINDOW(win.window);
    const auto title = string_prop(args, "title");
    GtkWidget* dialog = nullptr;
    bool file = false;
    if (cmd == "plugin:dialog|message") {
        auto text = string_prop(args, "message");
        if (!text)
            return reply->finish(bad_arg("message", "message", "expected a string"));
        const auto kind = string_prop(args, "kind").value_or("info");
        const auto buttons = string_prop(args, "buttons").value_or("Ok");
        const GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                                    : kind == "error" ? GTK_MESSAGE_ERROR
                                                      : GTK_MESSAGE_INFO;
        const GtkButtonsType shown = buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL
                                     : buttons == "YesNo"  ? GTK_BUTTONS_YES_NO
                                                           : GTK_BUTTONS_OK;
        dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, shown, "%s", text->c_str());
        if (title)
            gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
    } else if (cmd == "plugin:dialog|open" || cmd == "plugin:dialog|save") {
        const bool save = cmd == "plugin:dialog|save";
        const bool folder = !save && bool_prop(args, "directory");
        dialog = gtk_file_chooser_dialog_new(
            title ? title->c_str() : nullptr, parent,
            save ? GTK_FILE_CHOOSER_ACTION_SAVE
                 : (folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN),
            "_Cancel", GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog),
                                             !save && bool_prop(args, "multiple"));
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
        file = true;
    } else {
        return reply->finish(base::Error(command_not_found(cmd)));
    }

    // Answered when the person closes the dialog: true/false for a message box, the chosen
    // path (or list of paths) or null for a file dialog.
    struct Pending {
        ReplyPtr reply;
        bool file;
        bool multiple;
    };
    auto* pending = new Pending{
        reply, file, file && gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog))};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            std::string answer;
            if (!p->file) {
                answer = (response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES) ? "true"
                                                                                       : "false";
            } else if (response != GTK_RESPONSE_ACCEPT) {
                answer = "null";
            } else {
                GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                std::vector<std::string> paths;
                for (GSList* n = names; n; n = n->next) {
                    paths.emplace_back(static_cast<char*>(n->data));
                    g_free(n->data);
                }
                g_slist_free(names);
                if (p->multiple) {
                    answer = "[";
                    for (size_t i = 0; i < paths.size(); ++i)
                        answer += (i ? "," : "") + json_string(paths[i]);
                    answer += "]";
                } else {
                    answer = paths.empty() ? "null" : json_string(paths.front());
                }
            }
            p->reply->finish(answer);
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        pending, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
        GConnectFlags{});
    gtk_widget_show(dialog);
}

void App::Impl::dispatch_event(const std::string& event, const std::string& payload) {
    for (const auto& l : listeners.of_event(event)) {
        WebWindow* win = find(l.window);
        if (!win || !win->view)
            continue;
        const auto script = event_script(l.handler, event, l.id, payload);
        webkit_web_view_evaluate_javascript(win->view, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
}

// ---------------------------------------------------------------------------------------------
// Builder and App.

Builder& Builder::plugin_dialog() {
    dialog_ = true;
    return *this;
}
Builder& Builder::manage(std::shared_ptr<core::HostState> state) {
    state_ = std::move(state);
    return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}
Builder& Builder::setup(SetupFn fn) {
    setup_ = std::move(fn);
    return *this;
}
Builder& Builder::on_window_event(WindowEventFn fn) {
    window_event_ = std::move(fn);
    return *this;
}

base::Result<std::shared_ptr<App>> Builder::build(AppContext context) {
    if (!gtk_init_check(nullptr, nullptr))
        return base::Error("cannot open the display");
    auto impl = std::make_unique<App::Impl>(std::move(context));
    impl->state = state_;
    impl->handler = handler_;
    impl->setup = setup_;
    impl->window_event = window_event_;
    impl->dialog = dialog_;
    TARNO_TRY(impl->runtime, base::Runtime::multi_thread());
    impl->executor = impl->runtime->executor();

    static std::once_flag named;
    std::call_once(named, [&] {
        g_set_prgname(impl->ctx.config.identifier.c_str());
        g_set_application_name(impl->ctx.config.product_name.c_str());
    });
    GdkPixbuf* icon =
        gdk_pixbuf_new_from_data(impl->ctx.default_window_icon->data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                 kIconSize, kIconSize, kIconSize * 4, nullptr, nullptr);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);

    impl->web_context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(impl->web_context, kAssetScheme.data(), serve_asset,
                                           impl.get(), nullptr);
    auto* security = webkit_web_context_get_security_manager(impl->web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme.data());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme.data());

    return std::make_shared<App>(std::move(impl));
}

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    impl_->self = this;
}

App::~App() {
    shutdown();
}

void App::shutdown() {
    impl_->closed = true;
    // Tasks hold this handle: dropping them with the runtime releases it.
    impl_->runtime.reset();
}

std::shared_ptr<core::HostState> App::host_state() {
    return impl_->state;
}

base::Status App::emit(std::string_view event, std::string_view payload_json) {
    if (impl_->closed)
        return base::Error("event loop gone");
    on_main([w = weak_from_this(), e = std::string(event), p = std::string(payload_json)] {
        if (auto app = w.lock(); app && !app->impl_->closed)
            app->impl_->dispatch_event(e, p);
    });
    return {};
}

std::shared_ptr<core::Window> App::main_window() {
    // The window list is fixed once launch() has run; before that there is no window.
    for (auto& w : impl_->windows)
        if (w->label == "main")
            return w;
    return nullptr;
}

base::Executor App::executor() {
    return impl_->executor;
}

void App::set_tray_tooltip(std::string text) {
    on_main([w = weak_from_this(), text = std::move(text)] {
        auto app = w.lock();
        if (!app || app->impl_->closed)
            return;
        for (auto& t : app->impl_->trays) {
            t->spec.tooltip = text;
            app_indicator_set_title(t->indicator, text.c_str());
        }
    });
}

base::Status App::add_tray(TraySpec spec) {
    auto tray = std::make_unique<Tray>();
    tray->spec = std::move(spec);
    // No picture of our own: the indicator gets an empty icon name.
    tray->indicator =
        app_indicator_new(tray->spec.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!tray->indicator)
        return base::Error("create tray entry");
    // AppIndicator has no tooltip; its title is what tray hosts show as the entry's name.
    app_indicator_set_title(tray->indicator, tray->spec.tooltip.c_str());
    tray->menu = gtk_menu_new();
    g_object_ref_sink(tray->menu);
    for (const auto& item : tray->spec.menu) {
        GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_widget_set_sensitive(w, item.enabled);
        g_object_set_data_full(G_OBJECT(w), "tarno-item-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                             auto* t = static_cast<Tray*>(data);
                             auto* id = static_cast<const char*>(
                                 g_object_get_data(G_OBJECT(mi), "tarno-item-id"));
                             if (t->spec.on_menu_event && t->app)
                                 t->spec.on_menu_event(*t->app, id ? id : "");
                         }),
                         tray.get());
        gtk_widget_show(w);
        gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), w);
        tray->items.emplace_back(item.id, w);
    }
    tray->app = this;
    app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
    app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
    impl_->trays.push_back(std::move(tray));
    return {};
}

void App::exit(int code) {
    on_main([w = weak_from_this(), code] {
        auto app = w.lock();
        if (!app || app->impl_->exit_code)
            return;
        app->impl_->exit_code = code;
        if (gtk_main_level() > 0)
            gtk_main_quit();
    });
}

base::Status App::launch() {
    if (impl_->launched)
        return {};
    impl_->launched = true;
    for (const auto& wc : impl_->ctx.config.windows)
        if (wc.create)
            impl_->create_window(wc);
    if (impl_->setup)
        return impl_->setup(*this);
    return {};
}

int App::run() {
    if (auto st = launch(); !st.ok()) {
        log::error(kTarget, "shell set-up failed", {log::field("error", st.error().display())});
        shutdown();
        return 101;
    }
    if (!impl_->exit_code)
        gtk_main();
    // The tray's D-Bus messages are written by GDBus's own thread; the reply to the menu click
    // that asked to quit is among them and is lost if the process ends first (on a busy
    // machine that thread can be that late), which the tray host sees as no reply.
    if (!impl_->trays.empty()) {
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
    }
    shutdown();
    return impl_->exit_code.value_or(0);
}

} // namespace tarno::shell
