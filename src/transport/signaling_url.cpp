#include "transport/signaling_url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace tarno::transport {

namespace {

bool scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool forbidden_in_url(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
}

} // namespace

base::Result<SignalingUrl> parse_signaling_url(std::string_view text) {
    if (text.empty())
        return base::Error("empty URL");
    if (std::any_of(text.begin(), text.end(), forbidden_in_url))
        return base::Error("URL contains a blank or control character");
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(text[0])) ||
        !std::all_of(text.begin(), text.begin() + colon, scheme_char))
        return base::Error("relative URL without a base");
    const std::string scheme = lower(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);
    if (rest.substr(0, 2) != "//")
        return base::Error("URL has no host");
    rest.remove_prefix(2);

    const auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view tail =
        authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);

    std::string_view host = authority;
    std::string_view port_text;
    bool has_port = false;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return base::Error("invalid IPv6 address");
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return base::Error("invalid IPv6 address");
            has_port = true;
            port_text = after.substr(1);
        }
        if (host.empty() ||
            host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
            return base::Error("invalid IPv6 address");
    } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        has_port = true;
        port_text = authority.substr(c + 1);
    }
    if (host.empty())
        return base::Error("URL has no host");
    if (host.find_first_of("[]") != std::string_view::npos)
        return base::Error("invalid host");

    SignalingUrl url;
    if (scheme == "ws") {
        url.port = 80;
    } else if (scheme == "wss") {
        url.secure = true;
        url.port = 443;
    } else {
        return base::Error(fmt::format("URL scheme {} is not ws or wss", scheme));
    }
    // An empty port (a trailing colon) counts as no port.
    if (has_port && !port_text.empty()) {
        unsigned value = 0;
        auto [end, ec] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc{} || end != port_text.data() + port_text.size() || value > 65535)
            return base::Error("invalid port number");
        url.port = static_cast<std::uint16_t>(value);
    } else {
        has_port = false;
    }
    url.host = std::string(host);
    url.host_header = std::string(authority);
    if (!has_port && !authority.empty() && authority.back() == ':')
        url.host_header.pop_back();

    // The fragment never travels.
    if (const auto hash = tail.find('#'); hash != std::string_view::npos)
        tail = tail.substr(0, hash);
    url.target = std::string(tail);
    if (url.target.empty() || url.target.front() == '?')
        url.target = "/" + url.target;
    return url;
}

} // namespace tarno::transport
