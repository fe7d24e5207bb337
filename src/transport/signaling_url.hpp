#pragma once
// What the WebSocket opening request is built from: the URL text alone.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarno::transport {

struct SignalingUrl {
    bool secure = false;     // "wss"
    std::string host;        // for DNS and TLS: an IPv6 literal without its brackets
    std::uint16_t port = 0;  // explicit, else 80 for "ws" and 443 for "wss"
    std::string host_header; // the authority without user-info, with the port when given
    std::string target;      // path and query, "/" when the URL has no path
};

// Fails for text that is not an absolute URL, a URL without a host, and schemes other than
// "ws" and "wss" (letter case aside).
base::Result<SignalingUrl> parse_signaling_url(std::string_view text);

} // namespace tarno::transport
