#include "shell/bridge.hpp"

#include "protocol/json_writer.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace tarno::shell {

std::string app_url(std::string_view relative) {
    return fmt::format("{}/{}", kAppOrigin, relative);
}

bool is_app_content(std::string_view uri) {
    return uri.size() > kAppOrigin.size() && uri.starts_with(kAppOrigin) &&
           uri[kAppOrigin.size()] == '/';
}

bool bridge_accepts(std::string_view window_label, std::string_view page_uri) {
    return window_label == "main" && is_app_content(page_uri);
}

std::string command_not_found(std::string_view command) {
    return fmt::format("command {} not found", command);
}

std::string event_script(std::uint32_t handler, std::string_view event, std::uint32_t listener,
                         std::string_view payload_json) {
    std::string s = fmt::format("window.__tarno_ipc&&window.__tarno_ipc({},", handler);
    protocol::write_string_value(s, event);
    s += fmt::format(",{},", listener);
    protocol::write_string_value(s, payload_json);
    s += ")";
    return s;
}

std::string_view mime_type(std::string_view path) {
    struct Type {
        std::string_view ext, mime;
    };
    static constexpr Type kTypes[] = {
        {".html", "text/html"},       {".js", "text/javascript"},    {".css", "text/css"},
        {".map", "application/json"}, {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},        {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
    };
    for (const auto& t : kTypes)
        if (path.ends_with(t.ext))
            return t.mime;
    return "application/octet-stream";
}

std::uint32_t ListenerRegistry::add(std::string window, std::string event, std::uint32_t handler) {
    const auto id = next_++;
    listeners_.push_back({id, std::move(window), std::move(event), handler});
    return id;
}

void ListenerRegistry::remove(std::string_view window, std::string_view event, std::uint32_t id) {
    std::erase_if(listeners_, [&](const Listener& l) {
        return l.id == id && l.window == window && l.event == event;
    });
}

void ListenerRegistry::clear_window(std::string_view window) {
    std::erase_if(listeners_, [&](const Listener& l) { return l.window == window; });
}

std::vector<ListenerRegistry::Listener> ListenerRegistry::of_event(std::string_view event) const {
    std::vector<Listener> out;
    for (const auto& l : listeners_)
        if (l.event == event)
            out.push_back(l);
    return out;
}

} // namespace tarno::shell
