// Registration and the ICE server list against the server tool: the real server for the
// signed challenge and TURN answers, scripted runs for the server misbehaving.

#include "transport/registration.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "core/identity.hpp"
#include "transport/test_signaling_server.hpp"

namespace tarno::transport {
namespace {

using namespace std::chrono_literals;
namespace t = testing;

HostKeys keys_of(const core::Identity& identity) {
    return HostKeys{protocol::CertFingerprint{identity.fingerprint}, identity.public_key,
                    [identity](std::span<const std::uint8_t> message) {
                        return core::sign_challenge(identity, message);
                    }};
}

class Registration : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", t::test_ca().ca().c_str(), 1);
        ::unsetenv("SSL_CERT_DIR");
        rt_ = std::move(base::Runtime::multi_thread(2)).value();
        identity_ = std::move(core::generate_identity("tarno-host")).value();
        host_id_ = core::host_id_from_fingerprint(identity_.fingerprint);
    }

    template <class T> T run(base::Task<T> task) {
        auto r = rt_->block_on(std::move(task));
        EXPECT_TRUE(r.ok());
        return std::move(r).value();
    }
    SignalingClient connected(const std::string& url) {
        auto c = run(connect_signaling(url));
        EXPECT_TRUE(c.ok()) << c.error().full();
        return std::move(c).value();
    }
    base::Status register_as(SignalingClient& client, const core::Identity& identity) {
        return run(register_with_signaling(client, keys_of(identity), host_id_));
    }

    std::unique_ptr<base::Runtime> rt_;
    core::Identity identity_;
    std::uint32_t host_id_ = 0;
};

const IceServer kStun{{std::string(kDefaultStunUrl)}, "", ""};

// The scripted server's side of a registration, the host's own id echoed back.
constexpr const char* kRegisterSteps = R"(
    {"expect": {"type": "register"}, "capture": ["host_id"]},
    {"send": {"type": "register_challenge", "nonce": "AAECAw=="}},
    {"expect": {"type": "register_answer"}},
    {"send": {"type": "registered", "host_id": "{{host_id}}"}},)";

TEST_F(Registration, RealServerVerifiesTheSignedChallenge) {
    t::SignalingServer server;
    auto client = connected(server.url());
    auto ok = register_as(client, identity_);
    EXPECT_TRUE(ok.ok()) << ok.error().full();

    // The same id again while the first host is live.
    auto second = connected(server.url());
    auto taken = register_as(second, identity_);
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().display().rfind("register rejected: IdTaken — ", 0), 0u)
        << taken.error().display();

    // A key that is not the announced one (under an id of its own, the first is still held).
    core::Identity wrong = std::move(core::generate_identity("tarno-host")).value();
    const auto other = std::move(core::generate_identity("tarno-host")).value();
    wrong.key_der = other.key_der;
    wrong.key_pem = other.key_pem;
    auto bad = connected(server.url());
    auto rejected = run(register_with_signaling(bad, keys_of(wrong),
                                                core::host_id_from_fingerprint(wrong.fingerprint)));
    ASSERT_FALSE(rejected.ok());
    EXPECT_EQ(rejected.error().display().rfind("register answer rejected: Unauthorized — ", 0), 0u)
        << rejected.error().display();
}

TEST_F(Registration, ScriptedServersThatMisbehave) {
    struct Case {
        const char* name;
        std::string steps;
        std::vector<std::string> chain; // empty: registered
        std::vector<const char*> debug_lines;
    };
    const Case cases[] = {
        {"stray messages are dropped",
         R"([{"expect": {"type": "register"}, "capture": ["host_id"]},
             {"send": {"type": "registered", "host_id": "{{host_id}}"}},
             {"send": {"type": "turn_creds", "urls": [], "username": "u", "credential": "hush", "ttl_seconds": 1}},
             {"send": {"type": "register_challenge", "nonce": ""}},
             {"expect": {"type": "register_answer"}},
             {"send": {"type": "registered", "host_id": 7}},
             {"send": {"type": "register_challenge", "nonce": "AAAA"}},
             {"send": {"type": "registered", "host_id": "{{host_id}}"}}])",
         {},
         {"unexpected message before challenge", "unexpected message before challenge",
          "unexpected message before registered", "unexpected message before registered"}},
        {"id taken",
         R"([{"expect": {"type": "register"}},
             {"send": {"type": "error", "code": "id_taken", "message": "held by another host"}}])",
         {"register rejected: IdTaken — held by another host"},
         {}},
        {"answer refused",
         R"([{"expect": {"type": "register"}},
             {"send": {"type": "register_challenge", "nonce": "AAAA"}},
             {"expect": {"type": "register_answer"}},
             {"send": {"type": "error", "code": "unauthorized", "message": "bad signature"}}])",
         {"register answer rejected: Unauthorized — bad signature"},
         {}},
        {"nonce without padding",
         R"([{"expect": {"type": "register"}},
             {"send": {"type": "register_challenge", "nonce": "AAE"}}])",
         {"challenge nonce not base64", "Invalid padding"},
         {}},
        {"silent, then gone",
         R"([{"expect": {"type": "register"}}, {"wait_ms": 300}, {"drop": true}])",
         {"signaling closed before challenge"},
         {}},
        {"no confirmation, then gone",
         R"([{"expect": {"type": "register"}},
             {"send": {"type": "register_challenge", "nonce": "AAAA"}},
             {"expect": {"type": "register_answer"}},
             {"close": {"code": 1000, "reason": ""}}])",
         {"signaling closed before registered"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t::LogCapture logs;
        t::SignalingServer server(t::ServerOptions::scripted(c.steps));
        auto client = connected(server.url());
        auto result = register_as(client, identity_);
        if (c.chain.empty()) {
            EXPECT_TRUE(result.ok()) << result.error().full();
        } else {
            ASSERT_FALSE(result.ok());
            auto chain = result.error().chain();
            chain.resize(std::min(chain.size(), c.chain.size()));
            EXPECT_EQ(chain, c.chain) << result.error().full();
        }
        std::vector<std::string> debug;
        for (const auto& l : logs.matching({"DEBUG", "tarno_transport::signaling", "unexpected"}))
            debug.push_back(
                l.substr(l.find("unexpected"), l.find(" other=") - l.find("unexpected")));
        EXPECT_EQ(debug, std::vector<std::string>(c.debug_lines.begin(), c.debug_lines.end()));
        for (const auto& l : logs.lines())
            EXPECT_EQ(l.find("hush"), std::string::npos) << l;
    }
}

TEST_F(Registration, TurnCredentialsFromTheRealServer) {
    t::TempDir dir;
    t::write_text(dir.path() / "credential", "s3cret-credential\n");
    struct Case {
        std::vector<std::string> args;
        std::vector<IceServer> expected;
        const char* line;
    };
    const Case cases[] = {
        {{"--turn-urls", "turn:127.0.0.1:3478,turns:127.0.0.1:5349?transport=tcp",
          "--turn-username", "host-user", "--turn-credential-file",
          (dir.path() / "credential").string()},
         {kStun, IceServer{{"turn:127.0.0.1:3478", "turns:127.0.0.1:5349?transport=tcp"},
                           "host-user",
                           "s3cret-credential"}},
         R"(INFO tarno_transport::signaling: TURN servers configured turn_urls=["turn:127.0.0.1:3478", "turns:127.0.0.1:5349?transport=tcp"])"},
        {{"--turn-username", "host-user"},
         {kStun},
         "INFO tarno_transport::signaling: no TURN servers configured — using STUN only"},
    };
    for (const auto& c : cases) {
        t::LogCapture logs;
        t::SignalingServer server(t::ServerOptions::with_args(c.args));
        auto client = connected(server.url());
        ASSERT_TRUE(register_as(client, identity_).ok());
        EXPECT_EQ(run(fetch_ice_servers(client)), c.expected);
        EXPECT_EQ(logs.count({c.line}), 1u);
        for (const auto& l : logs.lines()) {
            EXPECT_EQ(l.find("host-user"), std::string::npos) << l;
            EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
        }
    }
}

TEST_F(Registration, TurnWaitEndsAtTheDeadlineWhileOtherTrafficArrives) {
    t::LogCapture logs;
    t::SignalingServer server(t::ServerOptions::scripted(std::string("[") + kRegisterSteps + R"(
        {"expect": {"type": "turn_creds"}},
        {"send": {"type": "offer", "session": "s", "sdp": "v=0"}},
        {"send": {"type": "error", "code": "internal", "message": "busy"}},
        {"send_raw": "{\"type\":\"turn_creds\",\"urls\":[\"turn:x\"],\"username\":\"u\",\"credential\":\"c\"}"}
    ])"));
    auto client = connected(server.url());
    ASSERT_TRUE(register_as(client, identity_).ok());
    base::ManualClock clock;
    auto fetch = base::spawn(rt_->executor(), fetch_ice_servers(client, clock));
    ASSERT_TRUE(logs.wait_for(1, {"invalid server message", "missing field `ttl_seconds`"}));
    // The pump logs the bad frame on its own task; the fetch may still be reading the two before
    // it.
    ASSERT_TRUE(logs.wait_for(2, {"DEBUG", "fetch_ice_servers: skipping non-TurnCreds message"}));
    EXPECT_FALSE(fetch.is_finished());
    clock.advance(kTurnCredsWait);
    auto servers = fetch.blocking_join();
    ASSERT_TRUE(servers.ok());
    EXPECT_EQ(servers.value(), std::vector<IceServer>{kStun});
    EXPECT_EQ(
        logs.count(
            {"WARN tarno_transport::signaling: TurnCreds request timed out — using STUN only"}),
        1u);
}

TEST_F(Registration, TurnWaitEndsWithTheMainStream) {
    t::LogCapture logs;
    t::SignalingServer server(t::ServerOptions::scripted(std::string("[") + kRegisterSteps + R"(
        {"expect": {"type": "turn_creds"}},
        {"drop": true}
    ])"));
    auto client = connected(server.url());
    ASSERT_TRUE(register_as(client, identity_).ok());
    base::ManualClock clock; // never moves: only the stream's end can end the wait
    EXPECT_EQ(run(fetch_ice_servers(client, clock)), std::vector<IceServer>{kStun});
    EXPECT_EQ(logs.count({"INFO", "no TURN servers configured — using STUN only"}), 1u);

    // With the pump gone the request cannot even be queued: STUN alone, nothing logged.
    const auto before = logs.lines().size();
    EXPECT_EQ(run(fetch_ice_servers(client, clock)), std::vector<IceServer>{kStun});
    EXPECT_EQ(logs.lines().size(), before);
}

} // namespace
} // namespace tarno::transport
