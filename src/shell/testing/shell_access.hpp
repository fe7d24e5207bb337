#pragma once
// Access to a running shell for the shell's own tests: drive the main loop, run script in a
// page, press tray items, close windows as the window manager would, take a snapshot.
// Main thread only.

#include "base/error.hpp"
#include "shell/shell.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarno::shell::testing {

// Runs the main loop until `done` holds; false when `bound` passed first.
bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds bound);

// The JSON of the script's value ("undefined" for none), or the script's exception.
base::Result<std::string> evaluate(App& app, std::string_view label, std::string_view script,
                                   std::chrono::milliseconds bound = std::chrono::seconds(20));

bool activate_tray_item(App& app, std::string_view id);
// "id=text" of every tray menu item in order.
std::vector<std::string> tray_items(App& app);
// The title of every tray entry, which tray hosts show as its tooltip.
std::vector<std::string> tray_titles(App& app);
bool request_close(App& app, std::string_view label);
bool is_visible(App& app, std::string_view label);

struct WindowGeometry {
    int width = 0, height = 0;
    std::string title;
    bool focused = false;
};
WindowGeometry geometry(App& app, std::string_view label);
// Asks for a new size, as a person dragging the border would.
void resize(App& app, std::string_view label, int width, int height);
std::string page_uri(App& app, std::string_view label);

base::Status save_snapshot(App& app, std::string_view label, const std::string& png_path,
                           std::chrono::milliseconds bound = std::chrono::seconds(20));
std::optional<int> exit_requested(App& app);
// Subscriptions the pages hold for `event`.
size_t listener_count(App& app, std::string_view event);

} // namespace tarno::shell::testing
