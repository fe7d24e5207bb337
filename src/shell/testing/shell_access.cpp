// Test access to a running shell: it reads and drives the GTK and WebKit state behind App.

#include "shell/testing/shell_access.hpp"

#include "shell/gtk_app.hpp"

#include <chrono>
#include <memory>

namespace tarno::shell::testing {

bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Never block for long: a done() that turns true without a GLib event still ends the wait.
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(2000);
    }
    return true;
}

base::Result<std::string> evaluate(App& app, std::string_view label, std::string_view script,
                                   std::chrono::milliseconds bound) {
    WebWindow* win = app.impl().find(label);
    if (!win || !win->view)
        return base::Error("no such window");
    struct Outcome {
        bool done = false;
        std::optional<base::Result<std::string>> result;
    };
    auto outcome = std::make_shared<Outcome>();
    auto* keep = new std::shared_ptr<Outcome>(outcome);
    webkit_web_view_evaluate_javascript(
        win->view, std::string(script).c_str(), static_cast<gssize>(script.size()), nullptr,
        nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* o = static_cast<std::shared_ptr<Outcome>*>(data);
            GError* err = nullptr;
            JSCValue* v =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
            if (!v) {
                (*o)->result.emplace(base::Error(err ? err->message : "evaluation failed"));
                if (err)
                    g_error_free(err);
            } else {
                char* json = jsc_value_to_json(v, 0);
                (*o)->result.emplace(std::string(json ? json : "undefined"));
                g_free(json);
                g_object_unref(v);
            }
            (*o)->done = true;
            delete o;
        },
        keep);
    if (!iterate_until([&] { return outcome->done; }, bound))
        return base::Error("evaluation timed out");
    return std::move(*outcome->result);
}

bool activate_tray_item(App& app, std::string_view id) {
    for (auto& t : app.impl().trays)
        for (auto& [item_id, widget] : t->items)
            if (item_id == id) {
                gtk_menu_item_activate(GTK_MENU_ITEM(widget));
                return true;
            }
    return false;
}

std::vector<std::string> tray_items(App& app) {
    std::vector<std::string> out;
    for (auto& t : app.impl().trays)
        for (auto& [item_id, widget] : t->items)
            out.push_back(item_id + "=" + gtk_menu_item_get_label(GTK_MENU_ITEM(widget)));
    return out;
}

std::vector<std::string> tray_titles(App& app) {
    std::vector<std::string> out;
    for (auto& t : app.impl().trays) {
        const char* title = app_indicator_get_title(t->indicator);
        out.emplace_back(title ? title : "");
    }
    return out;
}

bool request_close(App& app, std::string_view label) {
    WebWindow* win = app.impl().find(label);
    if (!win || !win->window)
        return false;
    GdkEvent* ev = gdk_event_new(GDK_DELETE);
    ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(win->window)));
    ev->any.send_event = TRUE;
    gtk_main_do_event(ev);
    gdk_event_free(ev);
    return true;
}

bool is_visible(App& app, std::string_view label) {
    WebWindow* win = app.impl().find(label);
    return win && win->window && gtk_widget_get_visible(win->window);
}

WindowGeometry geometry(App& app, std::string_view label) {
    WindowGeometry g;
    WebWindow* win = app.impl().find(label);
    if (!win || !win->window)
        return g;
    gtk_window_get_size(GTK_WINDOW(win->window), &g.width, &g.height);
    g.title = gtk_window_get_title(GTK_WINDOW(win->window));
    g.focused = gtk_window_is_active(GTK_WINDOW(win->window));
    return g;
}

void resize(App& app, std::string_view label, int width, int height) {
    if (WebWindow* win = app.impl().find(label); win && win->window)
        gtk_window_resize(GTK_WINDOW(win->window), width, height);
}

std::string page_uri(App& app, std::string_view label) {
    WebWindow* win = app.impl().find(label);
    const char* uri = win && win->view ? webkit_web_view_get_uri(win->view) : nullptr;
    return uri ? uri : "";
}

base::Status save_snapshot(App& app, std::string_view label, const std::string& png_path,
                           std::chrono::milliseconds bound) {
    WebWindow* win = app.impl().find(label);
    if (!win || !win->view)
        return base::Error("no such window");
    struct Outcome {
        bool done = false;
        cairo_surface_t* surface = nullptr;
    };
    auto outcome = std::make_shared<Outcome>();
    webkit_web_view_get_snapshot(
        win->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* o = static_cast<std::shared_ptr<Outcome>*>(data);
            (*o)->surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
            (*o)->done = true;
            delete o;
        },
        new std::shared_ptr<Outcome>(outcome));
    if (!iterate_until([&] { return outcome->done; }, bound))
        return base::Error("snapshot timed out");
    if (!outcome->surface)
        return base::Error("snapshot failed");
    auto st = cairo_surface_write_to_png(outcome->surface, png_path.c_str());
    cairo_surface_destroy(outcome->surface);
    if (st != CAIRO_STATUS_SUCCESS)
        return base::Error("write snapshot");
    return {};
}

std::optional<int> exit_requested(App& app) {
    return app.impl().exit_code;
}

size_t listener_count(App& app, std::string_view event) {
    return app.impl().listeners.of_event(event).size();
}

} // namespace tarno::shell::testing
