#include "shell/app_context.hpp"

#include <charconv>
#include <stdexcept>

namespace tarno::shell {

namespace {

std::uint64_t parse_number(std::string_view text, std::string_view what) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() ||
        (text.size() > 1 && text[0] == '0'))
        throw std::invalid_argument("invalid " + std::string(what) + " in '" + std::string(text) +
                                    "'");
    return v;
}

// The default window icon: a blue rounded square with a white screen outline.
constexpr IconRgba make_icon() {
    IconRgba px{};
    for (int y = 0; y < kIconSize; ++y) {
        for (int x = 0; x < kIconSize; ++x) {
            auto* p = &px[static_cast<size_t>((y * kIconSize + x) * 4)];
            const int dx = x < 4 ? 4 - x : (x > 27 ? x - 27 : 0);
            const int dy = y < 4 ? 4 - y : (y > 27 ? y - 27 : 0);
            if (dx * dx + dy * dy > 16)
                continue; // outside the rounded corners
            const bool frame = (y >= 8 && y <= 21) && (x >= 6 && x <= 25) &&
                               (y <= 9 || y >= 20 || x <= 7 || x >= 24);
            const bool stand =
                (y >= 22 && y <= 24 && x >= 14 && x <= 17) || (y == 25 && x >= 10 && x <= 21);
            const bool white = frame || stand;
            p[0] = white ? 255 : 0x2a;
            p[1] = white ? 255 : 0x6d;
            p[2] = white ? 255 : 0xf4;
            p[3] = 255;
        }
    }
    return px;
}

constexpr IconRgba kDefaultIcon = make_icon();

} // namespace

SemVer SemVer::parse(std::string_view text) {
    SemVer v;
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        text = text.substr(0, dash);
    }
    auto d1 = text.find('.'), d2 = text.rfind('.');
    if (d1 == std::string_view::npos || d1 == d2)
        throw std::invalid_argument("version needs three numbers");
    v.major = parse_number(text.substr(0, d1), "major version");
    v.minor = parse_number(text.substr(d1 + 1, d2 - d1 - 1), "minor version");
    v.patch = parse_number(text.substr(d2 + 1), "patch version");
    return v;
}

DevUrl DevUrl::parse(std::string_view text) {
    DevUrl u;
    auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0)
        throw std::invalid_argument("url without scheme");
    u.scheme = std::string(text.substr(0, sep));
    auto rest = text.substr(sep + 3);
    auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (u.host.empty())
        throw std::invalid_argument("url without host");
    if (colon != std::string_view::npos) {
        auto port = parse_number(authority.substr(colon + 1), "port");
        if (port > 65535)
            throw std::invalid_argument("port out of range");
        u.port = static_cast<std::uint16_t>(port);
    }
    return u;
}

AppContext generated_context(UiAssets assets) {
    WindowConfig main;
    main.label = "main";
    main.title = "Tarno Host";
    main.url = "index.html";
    main.width = 720;
    main.height = 540;
    main.min_width = 540;
    main.min_height = 360;

    AppConfig config{
        .product_name = "Tarno Host",
        .version = "0.1.0",
        .identifier = "dev.tarno.host",
        .windows = {std::move(main)},
        .csp = std::nullopt,
        .global_api_object = false,
        .dev_url = DevUrl::parse("http://localhost:5174/"),
        .frontend_dist = "ui/dist",
        .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.ico", "icons/icon.icns"},
    };
    PackageInfo package{"Tarno Host", SemVer::parse("0.1.0"), "", "", "tarno-host"};
    return AppContext{
        .config = std::move(config),
        .package = std::move(package),
        .app_icon = std::nullopt,
        .default_window_icon = &kDefaultIcon,
        .tray_icon = std::nullopt,
        .permissions = shell_permission_table(),
        .assets = assets,
        .plugin_global_scripts = {},
    };
}

} // namespace tarno::shell
