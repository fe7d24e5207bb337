#pragma once
// The plain rules of the command bridge, apart from the web view that carries it: which
// caller it answers, how an event reaches a page's listener, what type each asset is served as.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarno::shell {

// Our page's origin: the embedded assets under the scheme "tarno".
inline constexpr std::string_view kAssetScheme = "tarno";
inline constexpr std::string_view kAppOrigin = "tarno://localhost";

// The URL of an asset path relative to the application's own content ("index.html").
std::string app_url(std::string_view relative);
// Whether `uri` is a page of our own content.
bool is_app_content(std::string_view uri);

// Only the window "main" showing our own page may call; everyone else gets the same answer as
// for a command that does not exist.
bool bridge_accepts(std::string_view window_label, std::string_view page_uri);
std::string command_not_found(std::string_view command);

// The script that hands one event to the page's listener `handler`. The payload travels as a
// JSON string literal that the page parses, so host text never runs as script or markup.
std::string event_script(std::uint32_t handler, std::string_view event, std::uint32_t listener,
                         std::string_view payload_json);

std::string_view mime_type(std::string_view path);

// Event subscriptions of the pages, by listener id.
class ListenerRegistry {
public:
    struct Listener {
        std::uint32_t id;
        std::string window;
        std::string event;
        std::uint32_t handler;
    };

    std::uint32_t add(std::string window, std::string event, std::uint32_t handler);
    // Only the window that made the subscription can end it.
    void remove(std::string_view window, std::string_view event, std::uint32_t id);
    // A page that loads anew has none of its old callbacks.
    void clear_window(std::string_view window);
    std::vector<Listener> of_event(std::string_view event) const;

private:
    std::uint32_t next_ = 1;
    std::vector<Listener> listeners_;
};

} // namespace tarno::shell
