// The signaling client against the server tool on 127.0.0.1: dialing, TLS roots, the
// upgrade request, and the pump's routing, decoding and end.

#include "transport/signaling_client.hpp"

#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "transport/test_signaling_server.hpp"

namespace tarno::transport {
namespace {

using protocol::ClientMessage;
using protocol::ServerMessage;
using protocol::SessionId;
using namespace std::chrono_literals;
namespace t = testing;

class Signaling : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", t::test_ca().ca().c_str(), 1);
        ::unsetenv("SSL_CERT_DIR");
        rt_ = std::move(base::Runtime::multi_thread(2)).value();
    }

    template <class T> T run(base::Task<T> task) {
        auto r = rt_->block_on(std::move(task));
        EXPECT_TRUE(r.ok());
        return std::move(r).value();
    }

    base::Result<SignalingClient> dial(const std::string& url) {
        return run(connect_signaling(url));
    }
    SignalingClient connected(const std::string& url) {
        auto c = dial(url);
        EXPECT_TRUE(c.ok()) << c.error().full();
        return std::move(c).value();
    }

    std::optional<ServerMessage> recv(SignalingClient& c) {
        auto r = run(base::timeout(20s, c.recv()));
        EXPECT_TRUE(r.ok()) << "main stream stalled";
        return r.ok() ? std::move(r).value() : std::nullopt;
    }
    std::optional<ServerMessage> recv(SessionSignaling& s) {
        auto r = run(base::timeout(20s, s.recv()));
        EXPECT_TRUE(r.ok()) << "session queue stalled";
        return r.ok() ? std::move(r).value() : std::nullopt;
    }

    std::unique_ptr<base::Runtime> rt_;
};

ServerMessage ice(const char* session, const char* candidate) {
    return ServerMessage{ServerMessage::Ice{SessionId{session}, candidate}};
}
ServerMessage offer(const char* session) {
    return ServerMessage{ServerMessage::Offer{SessionId{session}, "v=0"}};
}
ClientMessage answer(const char* session) {
    return ClientMessage{ClientMessage::Answer{SessionId{session}, "v=0"}};
}

// Polls until sends fail: the pump ends on its own strand.
bool wait_until_closed(SignalingClient& c) {
    for (int i = 0; i < 2000; ++i) {
        if (!c.send(ClientMessage{ClientMessage::TurnCreds{}}).ok())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST_F(Signaling, ConnectFailuresNameTheUrl) {
    for (std::string url : {"", "http://127.0.0.1:1/", "signal", "wss://", "ws://127.0.0.1:1/ws"}) {
        SCOPED_TRACE(url);
        auto c = dial(url);
        ASSERT_FALSE(c.ok());
        EXPECT_EQ(c.error().display(), "signaling connect to " + url);
        EXPECT_EQ(c.error().chain().size(), 2u);
    }
}

TEST_F(Signaling, TlsTrustsOnlyTheNamedRoots) {
    t::SignalingServer server;
    t::SignalingServer elsewhere(t::ServerOptions::other_name());
    t::TempDir dirs;
    const auto empty_dir = dirs.path() / "empty";
    const auto ca_dir = dirs.path() / "ca";
    std::filesystem::create_directories(empty_dir);
    std::filesystem::create_directories(ca_dir);
    std::filesystem::copy_file(t::test_ca().ca(), ca_dir / "test-ca.pem");
    t::write_text(ca_dir / "junk.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n");
    struct Case {
        const char* name;
        std::optional<std::string> file, dir;
        bool other_name;
        const char* failure; // empty: connects
    };
    const std::string ca = t::test_ca().ca().string();
    const Case cases[] = {
        {"file with the test CA", ca, std::nullopt, false, ""},
        {"directory with the test CA and junk", std::nullopt, ca_dir.string(), false, ""},
        {"file and directory together", ca, empty_dir.string(), false, ""},
        {"no test CA", std::nullopt, empty_dir.string(), false, "certificate verify failed"},
        {"system roots only", std::nullopt, std::nullopt, false, "certificate verify failed"},
        {"certificate for another name", ca, std::nullopt, true, "IP address mismatch"},
        {"unreadable file", (dirs.path() / "missing.pem").string(), std::nullopt, false,
         "read root certificates"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.file ? ::setenv("SSL_CERT_FILE", c.file->c_str(), 1) : ::unsetenv("SSL_CERT_FILE");
        c.dir ? ::setenv("SSL_CERT_DIR", c.dir->c_str(), 1) : ::unsetenv("SSL_CERT_DIR");
        const std::string url = (c.other_name ? elsewhere : server).url();
        auto client = dial(url);
        if (*c.failure == '\0') {
            EXPECT_TRUE(client.ok()) << client.error().full();
            continue;
        }
        ASSERT_FALSE(client.ok());
        EXPECT_EQ(client.error().display(), "signaling connect to " + url);
        EXPECT_NE(client.error().full().find(c.failure), std::string::npos)
            << client.error().full();
    }
}

TEST_F(Signaling, UpgradeRequestCarriesOnlyTheWebSocketHeaders) {
    t::SignalingServer server(t::ServerOptions::scripted("[]"));
    auto client = connected(server.url("/ws?x=1"));
    protocol::JsonValue request;
    for (int i = 0; i < 2000 && request.object.empty(); ++i) {
        const auto record = server.record();
        if (const auto* r = t::member(record, "request"))
            request = *r;
        else
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(request.object.empty());
    EXPECT_EQ(t::member(request, "method")->s, "GET");
    EXPECT_EQ(t::member(request, "target")->s, "/ws?x=1");
    EXPECT_EQ(t::member(request, "http_version")->s, "1.1");
    std::multiset<std::string> names;
    std::string host;
    for (const auto& h : t::member(request, "headers")->array) {
        std::string name = h.array.at(0).s;
        for (auto& ch : name)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (name == "host")
            host = h.array.at(1).s;
        names.insert(name);
    }
    EXPECT_EQ(names, (std::multiset<std::string>{"host", "connection", "upgrade",
                                                 "sec-websocket-key", "sec-websocket-version"}));
    EXPECT_EQ(host, "127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(Signaling, MalformedFramesAreLoggedWithTheirPositionAndSkipped) {
    t::LogCapture logs;
    t::SignalingServer server(t::ServerOptions::scripted(R"([
        {"send_raw": "{\"type\":\"ice\",\"session\":\"a\",\"candidate\":\"c1\"}\n"},
        {"send_raw": "{\"type\":\"ice\",\"session\":\"b\",\"candidate\":\"c\"} {}"},
        {"send_binary": "AAEC"},
        {"send_raw": "{\"type\":\"turn_creds\",\"urls\":[],\"username\":\"\",\"credential\":\"\"}"},
        {"send": {"type": "ice", "session": "c", "candidate": "c2"}}
    ])"));
    auto client = connected(server.url());
    EXPECT_EQ(recv(client), ice("a", "c1"));
    EXPECT_EQ(recv(client), ice("c", "c2"));
    auto invalid = logs.matching({"WARN", "tarno_transport::signaling", "invalid server message"});
    ASSERT_EQ(invalid.size(), 2u);
    EXPECT_NE(invalid[0].find("error=trailing characters at line 1 column 46"), std::string::npos)
        << invalid[0];
    EXPECT_NE(invalid[1].find("error=missing field `ttl_seconds`"), std::string::npos)
        << invalid[1];
}

// The host side of a scripted exchange: the host's answers are the script's cues that it has
// opened or dropped a route.
TEST_F(Signaling, SessionTrafficFollowsTheRouteTable) {
    t::SignalingServer server(t::ServerOptions::scripted(R"([
        {"send": {"type": "offer", "session": "s1", "sdp": "v=0"}},
        {"expect": {"type": "answer", "session": "s1"}},
        {"send": {"type": "answer", "session": "s1", "sdp": "a"}},
        {"send": {"type": "ice", "session": "s1", "candidate": "one"}},
        {"send": {"type": "ice", "session": "S1", "candidate": "case"}},
        {"send": {"type": "offer", "session": "s1", "sdp": "v=0"}},
        {"send": {"type": "bye", "session": "s1"}},
        {"send": {"type": "ice", "session": "s2", "candidate": "none"}},
        {"expect": {"type": "answer", "session": "dropped"}},
        {"send": {"type": "ice", "session": "s1", "candidate": "after drop"}},
        {"expect": {"type": "answer", "session": "s3"}},
        {"send": {"type": "ice", "session": "s3", "candidate": "one"}},
        {"send": {"type": "ice", "session": "s3", "candidate": "two"}},
        {"send": {"type": "offer", "session": "mark", "sdp": "v=0"}},
        {"expect": {"type": "answer", "session": "replaced"}},
        {"send": {"type": "ice", "session": "s3", "candidate": "three"}},
        {"expect": {"type": "answer", "session": "client gone"}},
        {"send": {"type": "ice", "session": "s3", "candidate": "four"}},
        {"send": {"type": "offer", "session": "nobody reads", "sdp": "v=0"}}
    ])"));
    auto client = connected(server.url());
    EXPECT_EQ(recv(client), offer("s1"));
    std::optional<SessionSignaling> s1 = client.open_session(SessionId{"s1"});
    ASSERT_TRUE(s1->send(answer("s1")).ok());
    EXPECT_EQ(recv(*s1), (ServerMessage{ServerMessage::Answer{SessionId{"s1"}, "a"}}));
    EXPECT_EQ(recv(*s1), ice("s1", "one"));
    EXPECT_EQ(recv(*s1), (ServerMessage{ServerMessage::Bye{SessionId{"s1"}}}));
    EXPECT_EQ(recv(client), ice("S1", "case"));
    EXPECT_EQ(recv(client), offer("s1"));
    EXPECT_EQ(recv(client), ice("s2", "none"));

    s1.reset();
    ASSERT_TRUE(client.send(answer("dropped")).ok());
    EXPECT_EQ(recv(client), ice("s1", "after drop"));

    std::optional<SessionSignaling> older = client.open_session(SessionId{"s3"});
    ASSERT_TRUE(client.send(answer("s3")).ok());
    EXPECT_EQ(recv(client), offer("mark")); // "one" and "two" are queued for `older` by now
    SessionSignaling newer = client.open_session(SessionId{"s3"});
    ASSERT_TRUE(newer.send(answer("replaced")).ok());
    EXPECT_EQ(recv(*older), ice("s3", "one"));
    EXPECT_EQ(recv(*older), ice("s3", "two"));
    EXPECT_EQ(recv(*older), std::nullopt);
    EXPECT_EQ(recv(newer), ice("s3", "three"));

    // Without the main stream's reader the session is still served; the next main-stream
    // message ends the pump.
    older.reset();
    {
        SignalingClient gone = std::move(client);
        ASSERT_TRUE(gone.send(answer("client gone")).ok());
    }
    EXPECT_EQ(recv(newer), ice("s3", "four"));
    bool closed = false;
    for (int i = 0; i < 2000 && !closed; ++i) {
        closed = !newer.send(ClientMessage{ClientMessage::TurnCreds{}}).ok();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(closed);

    const std::vector<std::string> expected_frames = {
        R"({"type":"answer","session":"s1","sdp":"v=0"})",
        R"({"type":"answer","session":"dropped","sdp":"v=0"})",
        R"({"type":"answer","session":"s3","sdp":"v=0"})",
        R"({"type":"answer","session":"replaced","sdp":"v=0"})",
        R"({"type":"answer","session":"client gone","sdp":"v=0"})"};
    auto frames = t::recorded_text_frames(server.record());
    frames.resize(std::min(frames.size(), expected_frames.size()));
    EXPECT_EQ(frames, expected_frames);
}

TEST_F(Signaling, ThePumpsEndFailsEverySendButEndsNoSessionQueue) {
    for (const char* ending : {R"({"drop": true})", R"({"close": {"code": 1000, "reason": ""}})"}) {
        SCOPED_TRACE(ending);
        t::LogCapture logs;
        // The host's bye tells the script that the offer and the ice have arrived.
        t::SignalingServer server(t::ServerOptions::scripted(std::string(R"([
            {"expect": {"type": "turn_creds"}},
            {"send": {"type": "offer", "session": "s", "sdp": "v=0"}},
            {"send": {"type": "ice", "session": "s", "candidate": "kept"}},
            {"expect": {"type": "bye", "session": "s"}},
            )") + ending + "]"));
        auto client = connected(server.url());
        auto session = client.open_session(SessionId{"s"});
        ASSERT_TRUE(client.send(ClientMessage{ClientMessage::TurnCreds{}}).ok());
        EXPECT_EQ(recv(session), ice("s", "kept"));
        ASSERT_TRUE(session.send(ClientMessage{ClientMessage::Bye{SessionId{"s"}}}).ok());
        ASSERT_TRUE(wait_until_closed(client));
        for (auto status : {client.send(ClientMessage{ClientMessage::TurnCreds{}}),
                            session.send(ClientMessage{ClientMessage::Bye{SessionId{"s"}}})}) {
            ASSERT_FALSE(status.ok());
            EXPECT_EQ(status.error().chain(),
                      std::vector<std::string>{"signaling connection closed"});
        }
        // The main stream drains after the end; the session's queue stays open, as its route
        // still holds a sender.
        EXPECT_EQ(recv(client), offer("s"));
        EXPECT_EQ(recv(client), std::nullopt);
        auto waiting = run(base::timeout(200ms, session.recv()));
        EXPECT_FALSE(waiting.ok());
        EXPECT_EQ(logs.count({"DEBUG", "tarno_transport::signaling", "signaling pump exited"}), 1u);
    }
}

// The WebSocket layer's reason for the end reaches the log once, whatever ended it, and the
// client has it in words for the person at the host.
TEST_F(Signaling, TheEndOfTheConnectionIsLoggedWithItsReason) {
    struct Case {
        const char* ending;
        const char* reason;
        const char* words;
    };
    const char* unreadable = "the signaling server sent a message the host cannot read";
    const Case cases[] = {
        {R"({"drop": true})", "end of stream", "the connection to the signaling server was lost"},
        {R"({"close": {"code": 4000, "reason": "done"}})", "closed by the server: 4000 done",
         "the signaling server closed the connection: done"},
        // A text frame header announcing 64 MiB + 1 byte: refused before its payload.
        {R"({"send_bytes": "gX8AAAAABAAAAQ=="})", "message too big", unreadable},
        // A text frame of the bytes ff fe.
        {R"({"send_bytes": "gQL//g=="})", "text message not valid UTF-8", unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ending);
        t::LogCapture logs;
        t::SignalingServer server(t::ServerOptions::scripted(
            std::string(R"([{"expect": {"type": "turn_creds"}}, )") + c.ending + "]"));
        auto client = connected(server.url());
        ASSERT_TRUE(client.send(ClientMessage{ClientMessage::TurnCreds{}}).ok());
        EXPECT_EQ(recv(client), std::nullopt);
        ASSERT_TRUE(logs.wait_for(1, {"signaling pump exited"}));
        const auto ended = logs.matching({"signaling connection ended"});
        ASSERT_EQ(ended.size(), 1u);
        const std::string line =
            std::string("WARN tarno_transport::signaling: signaling connection ended error=") +
            c.reason + "\n";
        EXPECT_TRUE(ended[0].ends_with(line)) << ended[0];
        EXPECT_EQ(client.end_words(), c.words);
        const auto send = client.send(ClientMessage{ClientMessage::TurnCreds{}});
        ASSERT_FALSE(send.ok());
        EXPECT_EQ(send.error().explanation(), c.words);
    }
}

// A server that goes silent without closing (here: stopped) is let go once the silence limit
// passes, though the host pinged it halfway; one that answers the pings is kept, however quiet.
TEST_F(Signaling, AServerThatStopsAnsweringIsLetGoAndAQuietOneKept) {
    t::LogCapture logs;
    t::SignalingServer silent, quiet;
    // The silence is counted from the last read, which began as the connection opened: the
    // server is stopped at once, before the other connection (slow under load) is made.
    auto lost = connected(silent.url());
    silent.freeze();
    const auto frozen = std::chrono::steady_clock::now();
    auto kept = connected(quiet.url());
    auto end = run(base::timeout(kSignalingSilenceLimit + 15s, lost.recv()));
    ASSERT_TRUE(end.ok()) << "the silent connection was kept";
    EXPECT_EQ(*end, std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - frozen, kSignalingSilenceLimit - 1s);
    EXPECT_EQ(lost.end_words(), "the signaling server stopped answering")
        << logs.text() << silent.log() << "the stopped server: " << silent.process_state();
    EXPECT_EQ(logs.count({"WARN tarno_transport::signaling: signaling connection ended "
                          "error=nothing from the server for 30 s\n"}),
              1u);

    ASSERT_TRUE(kept.send(ClientMessage{ClientMessage::Lookup{{7}}}).ok());
    EXPECT_EQ(recv(kept), (ServerMessage{ServerMessage::NotFound{{7}}}));
}

} // namespace
} // namespace tarno::transport
