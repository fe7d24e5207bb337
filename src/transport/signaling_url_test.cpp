#include "transport/signaling_url.hpp"

#include <gtest/gtest.h>

namespace tarno::transport {
namespace {

TEST(SignalingUrl, RequestPartsComeFromTheUrlAlone) {
    struct Case {
        const char* text;
        bool secure;
        const char* host;
        int port;
        const char* host_header;
        const char* target;
    };
    const Case cases[] = {
        {"wss://signal.example/ws", true, "signal.example", 443, "signal.example", "/ws"},
        {"wss://signal.example:8443/ws", true, "signal.example", 8443, "signal.example:8443",
         "/ws"},
        {"ws://127.0.0.1:9000", false, "127.0.0.1", 9000, "127.0.0.1:9000", "/"},
        {"ws://h", false, "h", 80, "h", "/"},
        {"WSS://h/a/b?x=1&y=2#frag", true, "h", 443, "h", "/a/b?x=1&y=2"},
        {"ws://h?q", false, "h", 80, "h", "/?q"},
        {"wss://user:pw@h:1234/p", true, "h", 1234, "h:1234", "/p"},
        {"wss://[::1]:8443/ws", true, "::1", 8443, "[::1]:8443", "/ws"},
        {"wss://[::1]/ws", true, "::1", 443, "[::1]", "/ws"},
        {"ws://h:/x", false, "h", 80, "h", "/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = parse_signaling_url(c.text);
        ASSERT_TRUE(url.ok()) << url.error().display();
        EXPECT_EQ(url->secure, c.secure);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->host_header, c.host_header);
        EXPECT_EQ(url->target, c.target);
    }
}

TEST(SignalingUrl, RejectsWhatCannotBeDialled) {
    for (const char* text :
         {"", "signal.example/ws", "http://h/ws", "https://h/", "wss:/h", "wss://", "wss:///ws",
          "wss://user@/ws", "wss://h:99999/", "wss://h:12a/", "wss://[::1/ws", " wss://h/",
          "wss://h/ ws", "1ws://h/"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_signaling_url(text).ok());
    }
}

} // namespace
} // namespace tarno::transport
