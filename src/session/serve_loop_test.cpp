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
#include "core/startup.hpp"
#include "transport/test_signaling_server.hpp"

namespace tarno::session {
namespace {

using namespace std::chrono_literals;
using protocol::ClientMessage;
using protocol::ServerMessage;
using protocol::SessionId;
namespace t = transport::testing;

class TestApp final : public core::AppHandle {
public:
    TestApp(std::shared_ptr<core::HostState> state, base::Executor ex)
        : state_(std::move(state)), ex_(std::move(ex)) {}
    std::shared_ptr<core::HostState> host_state() override { return state_; }
    base::Status emit(std::string_view, std::string_view) override { return {}; }
    std::shared_ptr<core::Window> main_window() override { return nullptr; }
    base::Executor executor() override { return ex_; }

private:
    std::shared_ptr<core::HostState> state_;
    base::Executor ex_;
};

struct RecordedSession {
    std::string session;
    std::string offer_sdp;
    std::vector<transport::IceServer> ice_servers;
    bool shares_host_state = false;
    std::optional<ServerMessage> routed; // the first message on its own queue
};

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
        app_ = std::make_shared<TestApp>(state_, rt_->executor());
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
    core::AppHandlePtr app_;
    std::mutex m_;
    std::vector<RecordedSession> sessions_;
    std::atomic<std::size_t> started_{0};
};

bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST_F(ServeLoop, OffersBecomeSessionsUntilTheStreamEnds) {
    t::LogCapture logs;
    t::TempDir creds;
    t::write_text(creds.path() / "c", "turn-secret");
    t::SignalingServer server(t::ServerOptions::with_args(
        {"--turn-urls", "turn:127.0.0.1:3478", "--turn-username", "turn-user",
         "--turn-credential-file", (creds.path() / "c").string()}));
    auto serve = base::spawn(rt_->executor(), serve_task(app_, server.url(), recorder()));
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
    ASSERT_TRUE(logs.wait_for(1, {"WARN tarno_host: session failed error=establish host session"}));

    const std::vector<transport::IceServer> ice = {
        {{std::string(core::kDefaultStunUrl)}, "", ""},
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

    // The server goes: the main stream ends and so does the loop, with no restart.
    server.kill();
    auto ended = serve.blocking_join();
    ASSERT_TRUE(ended.ok());
    EXPECT_EQ(logs.count({"ERROR tarno_host: serve loop ended error=signaling closed\n"}), 1u);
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
    server.kill();
    ASSERT_TRUE(serve.blocking_join().ok());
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
        auto serve = base::spawn(rt_->executor(), serve_task(app_, c.url, recorder()));
        ASSERT_TRUE(serve.blocking_join().ok());
        auto ended = logs.matching({"ERROR tarno_host: serve loop ended "});
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_NE(ended[0].find(c.report_start), std::string::npos) << ended[0];
        const std::string dialing =
            "INFO tarno_host: dialing signaling host_id=" + base::format_triplet(state_->host_id) +
            " signaling=" + c.url;
        EXPECT_EQ(logs.count({dialing}), 1u);
    }
}

} // namespace
} // namespace tarno::session
