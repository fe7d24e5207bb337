#pragma once
// The application description: every fixed value the shell starts from (names, version, the
// window "main", the default icon, the permission data and the embedded page).

#include "shell/permissions.hpp"
#include "shell/ui_assets.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarno::shell {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre, build;
    // "1.2.3", optionally with "-pre" and "+build". Throws std::invalid_argument.
    static SemVer parse(std::string_view text);
    friend bool operator==(const SemVer&, const SemVer&) = default;
};

struct DevUrl {
    std::string scheme, host;
    std::uint16_t port = 0;
    std::string path;
    // "scheme://host:port/path". Throws std::invalid_argument.
    static DevUrl parse(std::string_view text);
};

struct WindowConfig {
    std::string label;
    std::string title;
    std::string url; // relative to the application's own assets
    int width = 800, height = 600;
    std::optional<int> min_width, min_height, max_width, max_height;
    bool create = true, visible = true, focus = true, focusable = true;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool decorations = true, shadow = true, drag_drop = true;
    bool fullscreen = false, maximized = false, transparent = false, center = false;
    bool always_on_top = false, always_on_bottom = false, skip_taskbar = false, incognito = false;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::optional<std::string> csp; // none
    bool global_api_object = false;
    DevUrl dev_url;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

inline constexpr int kIconSize = 32;
using IconRgba = std::array<std::uint8_t, kIconSize * kIconSize * 4>;

struct AppContext {
    AppConfig config;
    PackageInfo package;
    std::optional<IconRgba> app_icon;    // none
    const IconRgba* default_window_icon; // rows top to bottom, R, G, B, A
    std::optional<IconRgba> tray_icon;   // none
    PermissionTable permissions;
    UiAssets assets;
    std::vector<std::string> plugin_global_scripts; // none
};

// Builds the description around `assets`. Throws only if one of its fixed values fails to
// parse, which the start-up thread turns into the fatal exit.
AppContext generated_context(UiAssets assets);

} // namespace tarno::shell
