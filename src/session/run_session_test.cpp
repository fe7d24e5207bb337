// Whole sessions in this process against Chromium (tools/client): the handshake paths, the
// wiring that needs no desktop (monitor list, chat), the ICE relay and the ways a session ends.
#include "session/run_session.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <boost/json/src.hpp>

#include "base/log.hpp"
#include "base/log_capture.hpp"
#include "base/runtime.hpp"
#include "core/auth.hpp"
#include "core/password.hpp"
#include "core/prompts.hpp"
#include "core/recording_app.hpp"
#include "core/trust_store.hpp"
#include "protocol/base64.hpp"
#include "transport/browser_client.hpp"

namespace tarno::session {
namespace {

using namespace transport::testing;

std::string g_skip;

constexpr std::string_view kPassword = "246810";

// One run_session with its signaling wired to the client; the host's messages are recorded.
struct Run {
    struct Shared {
        std::vector<ClientMessage> sent;
        base::UnboundedSender<json::object> events;
    };

    transport::ServerSender to_host;
    std::shared_ptr<Shared> shared;
    base::UnboundedReceiver<json::object> events;
    std::deque<json::object> aside; // events passed over by next(), for its later calls
    base::UnboundedReceiver<base::Status> done;
    // The relay serves the run until this goes (finished() or the run's end), not only until
    // the host's session ends: what the client saw before that end, the host's reply on
    // "auth" among it, may reach the driver only after it.
    std::optional<base::UnboundedSender<bool>> serving;
    // Ends when the relay does: the driver's events have one reader at a time, so the next
    // run may start only then.
    base::UnboundedReceiver<bool> relaying;

    // The next client event of `type` (and channel `label`, when given).
    base::Task<std::optional<json::object>> next(std::string type, std::string label = {},
                                                 seconds limit = seconds(30)) {
        auto waiting = next_event(events, aside, std::move(type), std::move(label), limit);
        co_return co_await std::move(waiting);
    }

    base::Task<std::optional<base::Status>> finished(seconds limit = seconds(30)) {
        auto waiting = done.recv();
        auto got = co_await base::timeout(limit, std::move(waiting));
        serving.reset();
        auto relay_end = relaying.recv();
        (void)co_await base::timeout(seconds(10), std::move(relay_end));
        co_return got ? std::move(*got) : std::nullopt;
    }
};

// Forwards the host's answer and candidates to the client and the client's candidates back;
// every other client event goes to the test. Ends when the run stops being served; an event
// that comes after that is left to the driver's next reader.
base::Task<void> relay(Driver& driver, transport::ClientReceiver from_host,
                       transport::ServerSender to_host, std::shared_ptr<Run::Shared> shared,
                       base::UnboundedReceiver<bool> serving,
                       base::UnboundedSender<bool> relaying) {
    (void)relaying; // dropped when the relay ends
    auto forward = [&](json::object e) {
        if (text_of(e, "type") == "ice")
            to_host.send(ServerMessage{ServerMessage::Ice{{"s1"}, text_of(e, "candidate")}});
        else
            shared->events.send(std::move(e));
    };
    // What the driver saw while the offer's reply was awaited belongs to this run too.
    auto& seen = driver.seen;
    for (auto it = seen.begin(); it != seen.end();) {
        if (text_of(*it, "type") == "reply") {
            ++it;
            continue;
        }
        forward(std::move(*it));
        it = seen.erase(it);
    }
    // While the host's session runs, its messages too; after its end, the client's events only.
    for (bool host_open = true;;) {
        std::optional<json::object> e;
        if (host_open) {
            auto next = co_await base::select(from_host, driver.events(), serving);
            if (next.index() == 2)
                co_return;
            if (next.index() == 0) {
                auto& m = std::get<0>(next);
                if (!m) {
                    host_open = false;
                    continue;
                }
                if (auto* a = std::get_if<ClientMessage::Answer>(&m->value))
                    driver.command({{"cmd", "answer"}, {"sdp", a->sdp}});
                else if (auto* i = std::get_if<ClientMessage::Ice>(&m->value))
                    driver.command({{"cmd", "ice"}, {"candidate", i->candidate}});
                shared->sent.push_back(std::move(*m));
                continue;
            }
            e = std::move(std::get<1>(next));
        } else {
            auto next = co_await base::select(driver.events(), serving);
            if (next.index() == 1)
                co_return;
            e = std::move(std::get<0>(next));
        }
        if (!e)
            co_return;
        forward(std::move(*e));
    }
}

// `auth_first` goes on "auth" as soon as it opens; none sends nothing.
base::Task<Run> start(Driver& driver, core::AppHandlePtr app, std::optional<std::string> auth_first,
                      std::string identity = "default") {
    auto ex = co_await boost::asio::this_coro::executor;
    json::object offer{{"cmd", "offer"}, {"identity", identity}};
    offer["authFirst"] = auth_first ? json::value(*auth_first) : json::value(nullptr);
    auto id = driver.command(std::move(offer));
    auto reply = co_await driver.expect_reply(id);
    std::string sdp = reply && reply->at("ok").as_bool()
                          ? text_of(reply->at("result").as_object(), "sdp")
                          : std::string();

    auto [s_tx, s_rx] = base::unbounded_channel<ServerMessage>();
    auto [c_tx, c_rx] = base::unbounded_channel<ClientMessage>();
    auto [e_tx, e_rx] = base::unbounded_channel<json::object>();
    auto [d_tx, d_rx] = base::unbounded_channel<base::Status>();
    auto [r_tx, r_rx] = base::unbounded_channel<bool>();
    auto [serving_tx, serving_rx] = base::unbounded_channel<bool>();
    auto state = app->host_state();
    SessionContext context{app,
                           transport::SessionSignaling(protocol::SessionId{"s1"}, std::move(s_rx),
                                                       std::move(c_tx),
                                                       transport::make_route_table(), 1),
                           std::move(sdp),
                           {},
                           state->auth,
                           state->trust,
                           state->prompts,
                           {}};
    auto shared = std::make_shared<Run::Shared>(Run::Shared{{}, std::move(e_tx)});
    base::spawn(
        ex, relay(driver, std::move(c_rx), s_tx, shared, std::move(serving_rx), std::move(r_tx)));
    base::spawn(ex,
                [](SessionContext c, base::UnboundedSender<base::Status> d) -> base::Task<void> {
                    auto result = co_await run_session(std::move(c));
                    if (!result)
                        std::printf("run_session: %s\n", result.error().full().c_str());
                    d.send(std::move(result));
                }(std::move(context), std::move(d_tx)));
    co_return Run{std::move(s_tx), std::move(shared),     std::move(e_rx), {},
                  std::move(d_rx), std::move(serving_tx), std::move(r_rx)};
}

std::string hello(const std::string& fingerprint_b64, std::optional<std::string_view> password) {
    json::object o{{"type", "client_hello"},
                   {"client_cert_fingerprint", fingerprint_b64},
                   {"client_device_name", "test client"}};
    o["password_hash"] = password ? json::value(std::string(*password)) : json::value(nullptr);
    return json::serialize(o);
}

base::Task<std::string> fingerprint_b64(Driver& driver, std::string identity) {
    auto id = driver.command({{"cmd", "fingerprint"}, {"identity", identity}});
    auto reply = co_await driver.expect_reply(id);
    auto hex = reply ? text_of(reply->at("result").as_object(), "fingerprint") : "";
    auto fp = fingerprint_from_hex(hex);
    co_return protocol::base64_encode(fp.bytes);
}

// Answers the n-th trust prompt with `decision`, once its card was announced.
base::Task<bool> answer_prompt(core::RecordingApp& app, std::size_t n, core::Decision decision) {
    for (int i = 0; i < 300; ++i) {
        auto prompts = app.payloads_of("tarno://trust-prompt");
        if (prompts.size() >= n) {
            auto id = text_of(json::parse(prompts[n - 1]).as_object(), "id");
            co_await core::resolve_trust_prompt(app, *app.host_state()->prompts, id, decision);
            co_return true;
        }
        co_await base::sleep(std::chrono::milliseconds(100));
    }
    co_return false;
}

bool said_bye_last(const Run& run) {
    return !run.shared->sent.empty() &&
           std::holds_alternative<ClientMessage::Bye>(run.shared->sent.back().value);
}

// A host state with kPassword as the session password, and a recording app on a runtime of
// the test's thread.
class RunSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_skip.empty())
            GTEST_SKIP() << g_skip;
        auto made = base::Runtime::current_thread();
        ASSERT_TRUE(made);
        rt = std::move(*made);
        core::Fingerprint host_fp{};
        host_fp.fill(7);
        auto hash = core::hash_password(kPassword, host_fp);
        ASSERT_TRUE(hash.ok());
        state = core::test_host_state(dir, host_fp, 7, std::string(kPassword), *hash);
        app = std::make_shared<core::RecordingApp>(state, rt->executor());
    }

    std::unique_ptr<base::Runtime> rt;
    core::TempDir dir;
    std::shared_ptr<core::HostState> state;
    std::shared_ptr<core::RecordingApp> app;
};

TEST_F(RunSession, HandshakeWiringRelayAndEveryEnd) {
    auto outcome = rt->block_on([&]() -> base::Task<void> {
        Driver driver;
        auto ready = co_await driver.expect("ready", seconds(90));
        EXPECT_TRUE(ready) << "driver did not start";
        if (!ready)
            co_return;
        auto mine = co_await fingerprint_b64(driver, "default");
        const std::string accepted_prompted =
            R"({"type":"accepted","unattended":false,"permissions":{"view":true,"control":true,)"
            R"("clipboard":true,"files":true,"audio":true,"unattended":false}})";

        // Password, "One time": admitted; the monitor list and chat answers follow; a bye
        // from the server ends the session and the host says bye too.
        {
            auto run = co_await start(driver, app, hello(mine, kPassword));
            EXPECT_TRUE(co_await answer_prompt(*app, 1, core::Decision::onetime));
            auto reply = co_await run.next("message", "auth");
            EXPECT_TRUE(reply && text_of(*reply, "data") == accepted_prompted);
            if (const char* d = std::getenv("DISPLAY"); d && *d) { // no desktop, no list
                auto monitors = co_await run.next("message", "ctrl");
                EXPECT_TRUE(monitors &&
                            text_of(*monitors, "data").rfind(R"({"type":"monitor_list")", 0) == 0);
            }
            driver.command({{"cmd", "send"}, {"label", "chat"}, {"text", "abc"}});
            auto pong = co_await run.next("message", "chat");
            EXPECT_TRUE(pong && text_of(*pong, "data") == "pong: abc");
            run.to_host.send(ServerMessage{ServerMessage::Bye{{"s1"}}});
            auto ended = co_await run.finished();
            EXPECT_TRUE(ended && ended->ok());
            EXPECT_TRUE(said_bye_last(run));
            EXPECT_TRUE(core::list_pinned(*state->trust).value().empty())
                << "one time pins nothing";
        }
        // Password, "Trust this device": pinned.
        {
            auto run = co_await start(driver, app, hello(mine, kPassword));
            EXPECT_TRUE(co_await answer_prompt(*app, 2, core::Decision::trust));
            auto reply = co_await run.next("message", "auth");
            EXPECT_TRUE(reply && text_of(*reply, "data") == accepted_prompted);
            run.to_host.send(ServerMessage{ServerMessage::Bye{{"s1"}}});
            auto ended = co_await run.finished();
            EXPECT_TRUE(ended && ended->ok());
            EXPECT_EQ(core::list_pinned(*state->trust).value().size(), 1u);
        }
        // The pin admits the same certificate without a password or a prompt; when the
        // client goes away without a bye the session still ends.
        {
            auto run = co_await start(driver, app, hello(mine, std::nullopt));
            auto reply = co_await run.next("message", "auth");
            EXPECT_TRUE(reply && text_of(*reply, "data") == accepted_prompted);
            EXPECT_EQ(app->payloads_of("tarno://trust-prompt").size(), 2u);
            driver.command({{"cmd", "close"}});
            auto ended = co_await run.finished(seconds(60));
            EXPECT_TRUE(ended && ended->ok()) << "a client gone without bye must end the session";
            EXPECT_TRUE(said_bye_last(run));
        }
        // A stated fingerprint that is not the DTLS certificate's is refused, even with the
        // right password; the host then ends the session.
        {
            auto other = co_await fingerprint_b64(driver, "other");
            auto run = co_await start(driver, app, hello(other, kPassword));
            auto reply = co_await run.next("message", "auth");
            EXPECT_TRUE(reply && text_of(*reply, "data") ==
                                     R"({"type":"rejected","reason":"bad_password"})");
            auto ended = co_await run.finished();
            EXPECT_TRUE(ended && ended->ok());
            EXPECT_TRUE(said_bye_last(run));
            EXPECT_EQ(app->payloads_of("tarno://trust-prompt").size(), 2u);
        }
    }());
    EXPECT_TRUE(outcome.ok());
}

// A client that opens its channels and says nothing is dropped after 15 s, with a bye.
TEST_F(RunSession, NoClientHelloEndsTheSession) {
    log::testing::LogCapture logs("info");
    auto outcome = rt->block_on([&]() -> base::Task<void> {
        Driver driver;
        auto ready = co_await driver.expect("ready", seconds(90));
        EXPECT_TRUE(ready) << "driver did not start";
        if (!ready)
            co_return;
        auto run = co_await start(driver, app, std::nullopt);
        auto ended = co_await run.finished(seconds(60));
        EXPECT_TRUE(ended && ended->ok());
        EXPECT_TRUE(said_bye_last(run));
        EXPECT_EQ(logs.count({"auth handshake failed — dropping session", "ClientHello timed out"}),
                  1u);
    }());
    EXPECT_TRUE(outcome.ok());
}

// A set-up that fails tells the client at once with a bye, and keeps its reason in the chain.
TEST(RunSessionSetUp, FailedSetUpSaysByeAtOnceAndKeepsItsReason) {
    auto rt = std::move(base::Runtime::current_thread()).value();
    core::TempDir dir;
    auto state = core::test_host_state(dir, {}, 7, std::string(kPassword), "");
    auto app = std::make_shared<core::RecordingApp>(state, rt->executor());
    auto [s_tx, s_rx] = base::unbounded_channel<ServerMessage>();
    auto [c_tx, c_rx] = base::unbounded_channel<ClientMessage>();
    SessionContext context{app,
                           transport::SessionSignaling(protocol::SessionId{"s9"}, std::move(s_rx),
                                                       std::move(c_tx),
                                                       transport::make_route_table(), 1),
                           "not an offer",
                           {},
                           state->auth,
                           state->trust,
                           state->prompts,
                           {}};
    auto result = rt->block_on(run_session(std::move(context)));
    ASSERT_TRUE(result.ok());
    ASSERT_FALSE(result.value().ok());
    EXPECT_EQ(result.value().error().display(), "establish host session");
    EXPECT_EQ(result.value().error().chain().back(), "offer is not an sdp offer");
    auto sent = c_rx.try_recv();
    ASSERT_TRUE(sent);
    auto* bye = std::get_if<ClientMessage::Bye>(&sent->value);
    ASSERT_NE(bye, nullptr);
    EXPECT_EQ(bye->session.value, "s9");
    EXPECT_FALSE(c_rx.try_recv());
}

// Every try from a new certificate: the host-wide bound stops what the per-client window
// cannot, even for the right password.
TEST_F(RunSession, FreshCertificatesMeetTheHostWideBound) {
    state->auth->lock_ignoring_poison()->host_bound.max_wrong = 2;
    auto outcome = rt->block_on([&]() -> base::Task<void> {
        Driver driver;
        auto ready = co_await driver.expect("ready", seconds(90));
        EXPECT_TRUE(ready) << "driver did not start";
        if (!ready)
            co_return;
        const std::pair<const char*, std::string_view> tries[] = {
            {"fresh-1", "000000"}, {"fresh-2", "000001"}, {"fresh-3", kPassword}};
        const char* expected[] = {"bad_password", "bad_password", "rate_limited"};
        for (std::size_t i = 0; i < std::size(tries); ++i) {
            auto fp = co_await fingerprint_b64(driver, tries[i].first);
            auto run = co_await start(driver, app, hello(fp, tries[i].second), tries[i].first);
            auto reply = co_await run.next("message", "auth");
            EXPECT_TRUE(reply &&
                        text_of(*reply, "data") ==
                            std::string(R"({"type":"rejected","reason":")") + expected[i] + R"("})")
                << tries[i].first;
            auto ended = co_await run.finished();
            EXPECT_TRUE(ended && ended->ok());
        }
        EXPECT_TRUE(app->payloads_of("tarno://trust-prompt").empty());
    }());
    EXPECT_TRUE(outcome.ok());
}

// A session that can no longer send ClientHello ends at once, not after 15 s: the server's
// bye, or the client closing "auth". Messages after the first on "auth" are dropped.
TEST_F(RunSession, HandshakeEndsAtOnceWhenNoClientHelloCanComeAndDropsLaterAuthMessages) {
    log::testing::LogCapture logs("tarno_host=debug,info");
    auto outcome = rt->block_on([&]() -> base::Task<void> {
        Driver driver;
        auto ready = co_await driver.expect("ready", seconds(90));
        EXPECT_TRUE(ready) << "driver did not start";
        if (!ready)
            co_return;
        struct Case {
            const char* name;
            std::function<void(Driver&, session::Run&)> act;
            const char* error;
        };
        const Case cases[] = {
            {"bye",
             [](Driver&, session::Run& run) {
                 run.to_host.send(ServerMessage{ServerMessage::Bye{{"s1"}}});
             },
             "peer said Bye before ClientHello"},
            {"auth closed",
             [](Driver& d, session::Run&) {
                 d.command({{"cmd", "closeChannel"}, {"label", "auth"}});
             },
             "auth channel closed before ClientHello"},
        };
        for (const auto& c : cases) {
            std::printf("-- %s\n", c.name);
            const auto established = logs.count("session established");
            auto run = co_await start(driver, app, std::nullopt);
            // Not before the host's set-up is over: a bye then ends the set-up instead.
            for (int i = 0; i < 200 && logs.count("session established") == established; ++i)
                co_await base::sleep(std::chrono::milliseconds(50));
            EXPECT_GT(logs.count("session established"), established) << c.name;
            const auto from = std::chrono::steady_clock::now();
            c.act(driver, run);
            auto ended = co_await run.finished(seconds(10));
            EXPECT_TRUE(ended && ended->ok()) << c.name;
            EXPECT_LT(std::chrono::steady_clock::now() - from, seconds(5)) << c.name;
            EXPECT_TRUE(said_bye_last(run)) << c.name;
            EXPECT_EQ(logs.count(c.error), 1u) << c.name;
            driver.command({{"cmd", "close"}});
        }

        // Three more messages while the prompt is up: each is dropped as it comes.
        auto mine = co_await fingerprint_b64(driver, "default");
        auto run = co_await start(driver, app, hello(mine, kPassword));
        EXPECT_TRUE(co_await run.next("open", "auth"));
        for (int i = 0; i < 3; ++i)
            driver.command({{"cmd", "send"}, {"label", "auth"}, {"text", "more"}});
        for (int i = 0; i < 100 && logs.count("ignoring auth message after ClientHello") < 3; ++i)
            co_await base::sleep(std::chrono::milliseconds(100));
        EXPECT_EQ(logs.count("ignoring auth message after ClientHello"), 3u);
        EXPECT_TRUE(co_await answer_prompt(*app, 1, core::Decision::deny));
        auto reply = co_await run.next("message", "auth");
        EXPECT_TRUE(reply &&
                    text_of(*reply, "data") == R"({"type":"rejected","reason":"user_declined"})");
        auto ended = co_await run.finished();
        EXPECT_TRUE(ended && ended->ok());
    }());
    EXPECT_TRUE(outcome.ok());
}

} // namespace
} // namespace tarno::session

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    tarno::log::install(tarno::log::config_from_env()); // the host's lines explain a failure
    if (!GTEST_FLAG_GET(list_tests))
        tarno::session::g_skip = tarno::transport::testing::prepare_browser_environment();
    return RUN_ALL_TESTS();
}
