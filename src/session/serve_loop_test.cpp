// The serve loop against the real server tool, with a client made of a second signaling
// connection and a session runner that records what each session was given.

#include "session/serve_loop.hpp"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "base/text_forms.hpp"
#include "base/timeout.hpp"
#include "core/recording_app.hpp"
#include "core/startup.hpp"
#include "transport/test_signaling_server.hpp"

namespace tarno::session {
namespace {

using namespace std::chrono_literals;
using protocol::ClientMessage;
using protocol::ServerMessage;
using protocol::SessionId;
namespace t = transport::testing;

struct RecordedSession {
    std::string session;
    std::string offer_sdp;
    std::vector<transport::IceServer> ice_servers;
    bool shares_host_state = false;
    std::optional<ServerMessage> routed; // the first message on its own queue
};

bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class ServeLoop : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", t::test_ca().ca().c_str(), 1);
        ::unsetenv("SSL_CERT_DIR");
        rt_ = std::move(base::Runtime::multi_thread(2)).value();
        state_ = std::make_shared<core::HostState>();
        state_->identity = std::move(core::generate_identity("tarno-host")).value();
        state_->host_id = core::host_id_from_fingerprint(state_->identity.fingerprint);
        state_->auth = std::make_shared<base::PoisonMutex<core::AuthState>>();
        state_->trust = std::move(core::open_trust_store(dir_.path())).value();
        state_->prompts = std::make_shared<core::PromptRegistry>();
        app_ = std::make_shared<core::RecordingApp>(state_, rt_->executor());
    }

    // Records each session, reads one routed message, and fails the sessions whose offer
    // says "fail".
    SessionRunner recorder() {
        return [this](SessionContext ctx) -> base::Task<base::Status> {
            ++started_; // the route exists from here on
            RecordedSession r{ctx.session_signaling.session().value, ctx.offer_sdp, ctx.ice_servers,
                              ctx.auth == state_->auth && ctx.trust == state_->trust &&
                                  ctx.prompts == state_->prompts && ctx.app_handle == app_,
                              std::nullopt};
            auto routed = co_await base::timeout(20s, ctx.session_signaling.recv());
            if (routed.ok())
                r.routed = std::move(*routed);
            const bool fail = ctx.offer_sdp == "fail";
            {
                std::lock_guard lock(m_);
                sessions_.push_back(std::move(r));
            }
            if (fail)
                co_return base::Error("no peer").context("establish host session");
            co_return base::Status{};
        };
    }

    // The serve task on the manual clock, with the jitter fixed at the middle of each step:
    // waits of 750 ms, 1500 ms, 3000 ms, ...
    base::JoinHandle<void> serve(const std::string& url) {
        return base::spawn(rt_->executor(),
                           serve_task(app_, url, recorder(), clock_, [] { return 0.5; }));
    }

    // The client side: looks the host up on `url` and offers it a session.
    void offer_session(const std::string& url, const std::string& sdp) {
        auto client = std::move(run(transport::connect_signaling(url))).value();
        ASSERT_TRUE(client.send(ClientMessage{ClientMessage::Lookup{{state_->host_id}}}).ok());
        auto found = run(base::timeout(20s, client.recv()));
        ASSERT_TRUE(found.ok() && *found);
        auto* ok = std::get_if<ServerMessage::LookupOk>(&(*found)->value);
        ASSERT_NE(ok, nullptr) << protocol::debug_form(**found);
        ASSERT_TRUE(client.send(ClientMessage{ClientMessage::Offer{ok->session, sdp}}).ok());
        const std::size_t before = started_;
        ASSERT_TRUE(wait_until([&] { return started_ > before; }));
    }

    std::vector<RecordedSession> sessions() {
        std::lock_guard lock(m_);
        return sessions_;
    }

    template <class T> T run(base::Task<T> task) {
        auto r = rt_->block_on(std::move(task));
        EXPECT_TRUE(r.ok());
        return std::move(r).value();
    }

    t::TempDir dir_;
    std::unique_ptr<base::Runtime> rt_;
    std::shared_ptr<core::HostState> state_;
    std::shared_ptr<core::RecordingApp> app_;
    std::mutex m_;
    std::vector<RecordedSession> sessions_;
    std::atomic<std::size_t> started_{0};
    base::ManualClock clock_;
};

TEST_F(ServeLoop, OffersBecomeSessionsUntilTheStreamEnds) {
    t::LogCapture logs;
    t::TempDir creds;
    t::write_text(creds.path() / "c", "turn-secret");
    t::SignalingServer server(t::ServerOptions::with_args(
        {"--turn-urls", "turn:127.0.0.1:3478", "--turn-username", "turn-user",
         "--turn-credential-file", (creds.path() / "c").string()}));
    auto serve = this->serve(server.url());
    ASSERT_TRUE(logs.wait_for(1, {"INFO tarno_host: ICE servers ready; waiting for sessions "
                                  "server_count=2"}));

    // The client side: look the host up twice and offer both sessions.
    auto client = std::move(run(transport::connect_signaling(server.url()))).value();
    std::vector<std::string> ids;
    for (const char* sdp : {"v=0 first", "fail"}) {
        ASSERT_TRUE(client.send(ClientMessage{ClientMessage::Lookup{{state_->host_id}}}).ok());
        auto found = run(base::timeout(20s, client.recv()));
        ASSERT_TRUE(found.ok() && *found);
        auto* ok = std::get_if<ServerMessage::LookupOk>(&(*found)->value);
        ASSERT_NE(ok, nullptr) << protocol::debug_form(**found);
        ids.push_back(ok->session.value);
        ASSERT_TRUE(client.send(ClientMessage{ClientMessage::Offer{ok->session, sdp}}).ok());
        ASSERT_TRUE(logs.wait_for(ids.size(), {"INFO tarno_host: accepting offer"}));
        ASSERT_TRUE(wait_until([&] { return started_ >= ids.size(); }));
        ASSERT_TRUE(client
                        .send(ClientMessage{
                            ClientMessage::Ice{ok->session, "candidate:" + ok->session.value}})
                        .ok());
    }
    ASSERT_TRUE(logs.wait_for(1, {"INFO tarno_host: session ended"}));
    ASSERT_TRUE(logs.wait_for(1, {"WARN tarno_host: session failed error=establish host session",
                                  "chain=establish host session: no peer"}));

    const std::vector<transport::IceServer> ice = {
        {{std::string(transport::kDefaultStunUrl)}, "", ""},
        {{"turn:127.0.0.1:3478"}, "turn-user", "turn-secret"}};
    auto recorded = sessions();
    ASSERT_EQ(recorded.size(), 2u);
    if (recorded[0].session != ids[0])
        std::swap(recorded[0], recorded[1]);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(recorded[i].session, ids[i]);
        EXPECT_EQ(recorded[i].ice_servers, ice);
        EXPECT_TRUE(recorded[i].shares_host_state);
        EXPECT_EQ(recorded[i].routed,
                  (ServerMessage{ServerMessage::Ice{SessionId{ids[i]}, "candidate:" + ids[i]}}));
    }
    EXPECT_EQ(recorded[0].offer_sdp, "v=0 first");

    // The server goes: the main stream ends and so does the loop, which waits to start anew.
    server.kill();
    ASSERT_TRUE(logs.wait_for(1, {"INFO tarno_host: reconnecting to signaling attempt=1 "
                                  "wait_ms=750\n"}));
    EXPECT_EQ(logs.count({"ERROR tarno_host: serve loop ended error=signaling closed\n"}), 1u);
    // The host's connection and the client's, whose pump may see the end later.
    EXPECT_TRUE(logs.wait_for(2, {"WARN tarno_transport::signaling: signaling connection ended "}));
    EXPECT_EQ(logs.count({"WARN tarno_transport::signaling: signaling connection ended "}), 2u);
    serve.abort();
    EXPECT_FALSE(serve.blocking_join().ok());
    for (const auto& l : logs.lines()) {
        EXPECT_EQ(l.find("turn-secret"), std::string::npos) << l;
        EXPECT_EQ(l.find("turn-user"), std::string::npos) << l;
    }
}

// Sessions that hold their place in set-up until a routed message comes: offers beyond the
// limit get a bye and nothing else, and a place that is given back takes the next offer.
TEST_F(ServeLoop, OffersBeyondTheSetUpLimitAreTurnedAway) {
    t::LogCapture logs;
    t::SignalingServer server;
    SessionRunner holding = [this](SessionContext ctx) -> base::Task<base::Status> {
        ++started_;
        (void)co_await base::timeout(60s, ctx.session_signaling.recv());
        co_return base::Status{};
    };
    auto serve = base::spawn(rt_->executor(), serve_task(app_, server.url(), holding));
    ASSERT_TRUE(logs.wait_for(1, {"ICE servers ready; waiting for sessions"}));
    auto client = std::move(run(transport::connect_signaling(server.url()))).value();
    // Offers one session; the bye it got when it was turned away, or none.
    auto offer = [&]() -> std::pair<SessionId, bool> {
        EXPECT_TRUE(client.send(ClientMessage{ClientMessage::Lookup{{state_->host_id}}}).ok());
        auto found = run(base::timeout(20s, client.recv()));
        auto* ok =
            found.ok() && *found ? std::get_if<ServerMessage::LookupOk>(&(*found)->value) : nullptr;
        EXPECT_NE(ok, nullptr);
        if (!ok)
            return {SessionId{""}, false};
        const std::size_t warned =
            logs.count({"WARN tarno_host: too many sessions setting up — turning offer away"});
        const std::size_t accepted = logs.count({"INFO tarno_host: accepting offer"});
        EXPECT_TRUE(client.send(ClientMessage{ClientMessage::Offer{ok->session, "v=0"}}).ok());
        EXPECT_TRUE(wait_until([&] {
            return logs.count({"too many sessions setting up"}) > warned ||
                   logs.count({"accepting offer"}) > accepted;
        }));
        if (logs.count({"too many sessions setting up"}) == warned)
            return {ok->session, false};
        auto bye = run(base::timeout(20s, client.recv()));
        EXPECT_TRUE(bye.ok() && *bye && (**bye == ServerMessage{ServerMessage::Bye{ok->session}}));
        return {ok->session, true};
    };
    std::vector<SessionId> held;
    for (std::size_t i = 0; i < kSetupLimit; ++i) {
        auto [id, turned_away] = offer();
        EXPECT_FALSE(turned_away) << i;
        held.push_back(id);
    }
    ASSERT_TRUE(wait_until([&] { return started_ == kSetupLimit; }));
    EXPECT_TRUE(offer().second);
    EXPECT_TRUE(offer().second);
    EXPECT_EQ(started_, kSetupLimit);
    EXPECT_EQ(logs.count({"session=", "limit=16"}), 2u);

    // One session leaves set-up: its place takes the next offer.
    ASSERT_TRUE(client.send(ClientMessage{ClientMessage::Bye{held[0]}}).ok());
    ASSERT_TRUE(logs.wait_for(1, {"INFO tarno_host: session ended"}));
    EXPECT_FALSE(offer().second);
    EXPECT_TRUE(wait_until([&] { return started_ == kSetupLimit + 1; }));
    // The serve task redials after the server goes: it ends only when aborted.
    serve.abort();
    EXPECT_FALSE(serve.blocking_join().ok());
}

TEST_F(ServeLoop, EveryEndIsReportedWithItsWholeChain) {
    t::SignalingServer scripted(t::ServerOptions::scripted(R"([
        {"expect": {"type": "register"}},
        {"send": {"type": "error", "code": "id_taken", "message": "held"}}
    ])"));
    struct Case {
        std::string url;
        std::string report_start;
    };
    const Case cases[] = {
        {"http://127.0.0.1:1/",
         "error=signaling connect to http://127.0.0.1:1/\n\nCaused by:\n    "},
        {scripted.url(), "error=register with signaling\n\nCaused by:\n    register rejected: "
                         "IdTaken — held\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        t::LogCapture logs;
        auto serve = this->serve(c.url);
        ASSERT_TRUE(logs.wait_for(1, {"INFO tarno_host: reconnecting to signaling attempt=1"}));
        serve.abort();
        EXPECT_FALSE(serve.blocking_join().ok());
        auto ended = logs.matching({"ERROR tarno_host: serve loop ended "});
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_NE(ended[0].find(c.report_start), std::string::npos) << ended[0];
        const std::string dialing =
            "INFO tarno_host: dialing signaling host_id=" + base::format_triplet(state_->host_id) +
            " signaling=" + c.url;
        EXPECT_EQ(logs.count({dialing}), 1u);
    }
}

// The server goes away and comes back on the same port: the host dials again with growing
// waits, registers, and a client reaches it; a connection that lasted starts the waits afresh.
TEST_F(ServeLoop, TheHostRegistersAgainAfterTheServerRestarts) {
    t::LogCapture logs;
    int port = 0;
    {
        t::SignalingServer gone;
        port = gone.port();
    }
    const std::string url = "wss://127.0.0.1:" + std::to_string(port) + "/ws";
    auto serve = this->serve(url);
    for (int wait : {750, 1500, 3000}) {
        const std::string attempt =
            "attempt=" + std::to_string(logs.count({"reconnecting to signaling"}) + 1);
        ASSERT_TRUE(logs.wait_for(1, {"INFO tarno_host: reconnecting to signaling ", attempt,
                                      " wait_ms=" + std::to_string(wait) + "\n"}));
        if (wait == 3000)
            break;
        clock_.advance(std::chrono::milliseconds(wait));
    }
    EXPECT_EQ(logs.count({"ERROR tarno_host: serve loop ended error=signaling connect to " + url +
                          "\n\nCaused by:\n    connect to 127.0.0.1:"}),
              3u);

    auto restarted = std::make_unique<t::SignalingServer>(t::ServerOptions::on_port(port));
    clock_.advance(3s);
    ASSERT_TRUE(logs.wait_for(1, {"ICE servers ready; waiting for sessions"}));
    offer_session(url, "v=0 first");

    // Registered for a minute, then the server restarts once more: the wait is the first again.
    clock_.advance(60s);
    restarted.reset();
    ASSERT_TRUE(logs.wait_for(4, {"reconnecting to signaling"}));
    EXPECT_EQ(logs.count({"INFO tarno_host: reconnecting to signaling attempt=1 wait_ms=750\n"}),
              2u);
    EXPECT_EQ(logs.count({"ERROR tarno_host: serve loop ended error=signaling closed\n"}), 1u);
    restarted = std::make_unique<t::SignalingServer>(t::ServerOptions::on_port(port));
    clock_.advance(750ms);
    ASSERT_TRUE(logs.wait_for(2, {"ICE servers ready; waiting for sessions"}));
    offer_session(url, "v=0 second");
    EXPECT_EQ(started_, 2u);
    serve.abort();
    EXPECT_FALSE(serve.blocking_join().ok());
}

// Attempts that fail at each stage end as one serve loop each, logged with why, and the next
// attempt waits for the back-off.
TEST_F(ServeLoop, FailedAttemptsAreReportedAndTriedAgain) {
    enum class Then { nothing, kill_server, pass_the_limit };
    struct Case {
        const char* name;
        std::string steps;
        Then then;
        std::string report;                // the start of the "serve loop ended" field
        std::optional<std::string> reason; // of the pump's WARN, when known
    };
    const Case cases[] = {
        {"killed mid-registration", R"([{"expect": {"type": "register"}}, {"wait_ms": 600000}])",
         Then::kill_server,
         "error=register with signaling\n\nCaused by:\n    signaling closed before challenge\n",
         std::nullopt},
        {"no challenge ever", R"([{"expect": {"type": "register"}}, {"wait_ms": 600000}])",
         Then::pass_the_limit, "error=registration timed out\n", std::nullopt},
        {"an oversize frame once registered",
         R"([{"expect": {"type": "register"}, "capture": ["host_id"]},
             {"send": {"type": "register_challenge", "nonce": "AAAA"}},
             {"expect": {"type": "register_answer"}},
             {"send": {"type": "registered", "host_id": "{{host_id}}"}},
             {"expect": {"type": "turn_creds"}},
             {"send": {"type": "turn_creds", "urls": [], "username": "", "credential": "",
                       "ttl_seconds": 1}},
             {"send_bytes": "gX8AAAAABAAAAQ=="}])",
         Then::nothing, "error=signaling closed\n", "message too big"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t::LogCapture logs;
        t::SignalingServer server(t::ServerOptions::scripted(c.steps));
        auto serve = this->serve(server.url());
        if (c.then != Then::nothing) {
            ASSERT_TRUE(
                wait_until([&] { return !t::recorded_text_frames(server.record()).empty(); }));
            if (c.then == Then::kill_server)
                server.kill();
            else
                clock_.advance(kRegistrationLimit);
        }
        ASSERT_TRUE(logs.wait_for(1, {"INFO tarno_host: reconnecting to signaling attempt=1 "
                                      "wait_ms=750\n"}));
        auto ended = logs.matching({"ERROR tarno_host: serve loop ended "});
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_TRUE(ended[0].ends_with(c.report)) << ended[0];
        const auto warned = logs.matching({"WARN tarno_transport::signaling: signaling "
                                           "connection ended error="});
        if (c.reason) {
            ASSERT_EQ(warned.size(), 1u);
            EXPECT_TRUE(warned[0].ends_with(*c.reason + "\n")) << warned[0];
        }
        if (c.then == Then::pass_the_limit) {
            // The host let go of the silent connection.
            EXPECT_TRUE(wait_until([&] {
                const auto record = server.record();
                const auto* events = t::member(record, "events");
                for (const auto& e : events ? events->array : decltype(events->array){})
                    if (t::member(e, "event")->s == "close")
                        return true;
                return false;
            }));
        }
        serve.abort();
        EXPECT_FALSE(serve.blocking_join().ok());
        EXPECT_EQ(logs.count({"dialing signaling"}), 1u);
    }
}

// Each way an attempt ends reaches the window: connecting as it dials, online once registered,
// then offline with why, in words for the person at the host, and the wait before the next.
TEST_F(ServeLoop, TheWindowIsToldWhyEachAttemptEndedAndWhenTheNextStarts) {
    enum class Then { nothing, pass_the_limit };
    struct Case {
        const char* name;
        std::optional<std::string> steps; // a scripted server; else `url` or a server by options
        std::string url;
        bool registers;
        std::string reason;
        Then then = Then::nothing;
    };
    int gone_port = 0;
    {
        t::SignalingServer gone;
        gone_port = gone.port();
    }
    const std::string registered = R"([{"expect": {"type": "register"}, "capture": ["host_id"]},
        {"send": {"type": "register_challenge", "nonce": "AAAA"}},
        {"expect": {"type": "register_answer"}},
        {"send": {"type": "registered", "host_id": "{{host_id}}"}},
        {"expect": {"type": "turn_creds"}},
        {"send": {"type": "turn_creds", "urls": [], "username": "", "credential": "",
                  "ttl_seconds": 1}},)";
    const Case cases[] = {
        {"refused", std::nullopt, "wss://127.0.0.1:" + std::to_string(gone_port) + "/ws", false,
         "the signaling server refused the connection"},
        {"not a signaling URL", std::nullopt, "http://127.0.0.1:1/", false,
         "the signaling server's address is not a valid ws or wss URL"},
        {"a certificate for another name", std::nullopt, "other name", false,
         "the signaling server's certificate was not trusted"},
        {"id taken",
         R"([{"expect": {"type": "register"}},
             {"send": {"type": "error", "code": "id_taken", "message": "host id 7 is in use"}}])",
         "", false, "the signaling server refused the registration: host id 7 is in use"},
        {"a refusal without words",
         R"([{"expect": {"type": "register"}},
             {"send": {"type": "error", "code": "rate_limited", "message": ""}}])",
         "", false, "the signaling server refused the registration: rate limited"},
        {"a bad signature",
         R"([{"expect": {"type": "register"}},
             {"send": {"type": "register_challenge", "nonce": "AAAA"}},
             {"expect": {"type": "register_answer"}},
             {"send": {"type": "error", "code": "unauthorized",
                       "message": "challenge signature does not verify"}}])",
         "", false,
         "the signaling server refused the registration: challenge signature does not verify"},
        {"closed with a reason",
         R"([{"expect": {"type": "register"}},
             {"close": {"code": 4003, "reason": "wrong identity"}}])",
         "", false, "the signaling server closed the connection: wrong identity"},
        {"a challenge that is not base64",
         R"([{"expect": {"type": "register"}},
             {"send": {"type": "register_challenge", "nonce": "not base64"}}])",
         "", false, "the signaling server sent a challenge the host cannot read"},
        {"no challenge ever", R"([{"expect": {"type": "register"}}, {"wait_ms": 600000}])", "",
         false, "the signaling server did not answer", Then::pass_the_limit},
        {"dropped once registered", registered + R"( {"drop": true}])", "", true,
         "the connection to the signaling server was lost"},
        {"closed once registered",
         registered + R"( {"close": {"code": 1001, "reason": "going away"}}])", "", true,
         "the signaling server closed the connection: going away"},
    };
    const std::string online =
        R"({"state":"online","host_id":")" + base::format_triplet(state_->host_id) + R"("})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t::LogCapture logs;
        app_ = std::make_shared<core::RecordingApp>(state_, rt_->executor());
        std::optional<t::SignalingServer> server;
        std::string url = c.url;
        if (c.steps) {
            server.emplace(t::ServerOptions::scripted(*c.steps));
            url = server->url();
        } else if (url == "other name") {
            server.emplace(t::ServerOptions::other_name());
            url = server->url();
        }
        auto serve = this->serve(url);
        if (c.then == Then::pass_the_limit) {
            ASSERT_TRUE(
                wait_until([&] { return !t::recorded_text_frames(server->record()).empty(); }));
            clock_.advance(kRegistrationLimit);
        }
        ASSERT_TRUE(logs.wait_for(1, {"INFO tarno_host: reconnecting to signaling attempt=1 "
                                      "wait_ms=750\n"}));
        std::vector<std::string> expected{R"({"state":"connecting"})"};
        if (c.registers)
            expected.push_back(online);
        expected.push_back(R"({"state":"offline","reason":")" + c.reason +
                           R"(","retry_in_ms":750})");
        EXPECT_EQ(app_->payloads_of(core::kReachabilityEvent), expected);
        ASSERT_FALSE(app_->tooltips().empty());
        EXPECT_EQ(app_->tooltips().back(), "Tarno Host — Offline: " + c.reason);
        // What get_status answers: the wait counted down as time goes.
        clock_.advance(500ms);
        EXPECT_EQ(core::reachability_json(*state_->reachability->lock_ignoring_poison()),
                  R"({"state":"offline","reason":")" + c.reason + R"(","retry_in_ms":250})");
        serve.abort();
        EXPECT_FALSE(serve.blocking_join().ok());
    }
}

} // namespace
} // namespace tarno::session
