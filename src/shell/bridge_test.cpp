#include "shell/bridge.hpp"

#include <gtest/gtest.h>

namespace tarno::shell {
namespace {

TEST(Bridge, AnswersOnlyWindowMainShowingOurPage) {
    struct Case {
        const char* label;
        const char* uri;
        bool accepted;
    };
    const Case cases[] = {
        {"main", "tarno://localhost/index.html", true},
        {"main", "tarno://localhost/", true},
        {"other", "tarno://localhost/index.html", false},
        {"main", "tarno://localhost.evil/index.html", false},
        {"main", "tarno://localhost", false},
        {"main", "http://127.0.0.1/index.html", false},
        {"main", "file:///tmp/index.html", false},
        {"main", "about:blank", false},
        {"main", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bridge_accepts(c.label, c.uri), c.accepted) << c.label << " " << c.uri;
    EXPECT_EQ(app_url("index.html"), "tarno://localhost/index.html");
}

TEST(Bridge, EventPayloadTravelsAsAStringLiteral) {
    const std::string payload = R"({"device_name":"</script><b>x</b>\"); alert(1); //"})";
    const auto script = event_script(3, "tarno://trust-prompt", 9, payload);
    EXPECT_EQ(script, R"(window.__tarno_ipc&&window.__tarno_ipc(3,"tarno://trust-prompt",9,)"
                      R"("{\"device_name\":\"</script><b>x</b>\\\"); alert(1); //\"}"))");
}

TEST(Bridge, ListenersBelongToTheirWindow) {
    ListenerRegistry reg;
    auto a = reg.add("main", "tarno://host-status", 1);
    auto b = reg.add("main", "tarno://trust-prompt", 2);
    auto c = reg.add("other", "tarno://host-status", 1);
    EXPECT_NE(a, c);
    reg.remove("other", "tarno://host-status", a); // not its subscription
    reg.remove("main", "tarno://trust-prompt", a); // wrong event
    ASSERT_EQ(reg.of_event("tarno://host-status").size(), 2u);
    reg.remove("main", "tarno://host-status", a);
    ASSERT_EQ(reg.of_event("tarno://host-status").size(), 1u);
    EXPECT_EQ(reg.of_event("tarno://host-status")[0].id, c);
    reg.clear_window("main");
    EXPECT_TRUE(reg.of_event("tarno://trust-prompt").empty());
    (void)b;
}

TEST(Bridge, MimeTypes) {
    EXPECT_EQ(mime_type("/index.html"), "text/html");
    EXPECT_EQ(mime_type("/assets/index-abc.js"), "text/javascript");
    EXPECT_EQ(mime_type("/assets/index-abc.css"), "text/css");
    EXPECT_EQ(mime_type("/assets/index-abc.js.map"), "application/json");
}

} // namespace
} // namespace tarno::shell
