#include "core/prompts.hpp"

#include "base/text_forms.hpp"
#include "core/recording_app.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <regex>

namespace tarno::core {
namespace {

using namespace std::chrono_literals;
using protocol::CertFingerprint;

CertFingerprint client_fp(std::uint8_t first) {
    CertFingerprint f;
    f.bytes.fill(0x3c);
    f.bytes[0] = first;
    return f;
}

std::string upper(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Everything runs on this thread, and only inside settle(): each check sees a quiet system.
class Prompts : public ::testing::Test {
protected:
    void settle() {
        ctx.restart();
        ctx.poll();
    }

    base::JoinHandle<TrustPromptResult> prompt(const CertFingerprint& f,
                                               std::string name = "laptop") {
        auto h = base::spawn(ctx.get_executor(),
                             await_trust_decision(*app, state->prompts, std::move(name), f, clock));
        settle();
        return h;
    }
    // The id of the latest announced prompt.
    std::string last_id() const {
        auto payloads = app->payloads_of(kTrustPromptEvent);
        if (payloads.empty())
            return {};
        const std::string key = R"({"id":")";
        return payloads.back().substr(key.size(), 36);
    }
    void answer(const std::string& id, Decision d) {
        auto h =
            base::spawn(ctx.get_executor(), resolve_trust_prompt(*app, *state->prompts, id, d));
        settle();
        ASSERT_TRUE(h.is_finished());
    }
    std::size_t pending() const { return state->prompts->pending.size(); }
    std::vector<std::string> resolved() const { return app->payloads_of(kPromptResolvedEvent); }

    static TrustPromptResult result(base::JoinHandle<TrustPromptResult>& h) {
        EXPECT_TRUE(h.is_finished());
        auto r = h.blocking_join();
        EXPECT_TRUE(r.ok());
        return r.ok() ? r.value() : TrustPromptResult::lost;
    }

    TempDir dir;
    WatchedClock clock;
    std::shared_ptr<HostState> state = test_host_state(dir, {}, 1, "000000", "");
    boost::asio::io_context ctx;
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>(state, ctx.get_executor());
};

TEST_F(Prompts, AnswerReachesTheWaiterAndIsAnnouncedOnce) {
    const std::pair<Decision, TrustPromptResult> cases[] = {
        {Decision::trust, TrustPromptResult::trust},
        {Decision::onetime, TrustPromptResult::onetime},
        {Decision::deny, TrustPromptResult::deny},
    };
    int round = 0;
    for (const auto& [decision, expected] : cases) {
        ++round;
        const auto f = client_fp(static_cast<std::uint8_t>(round));
        auto h = prompt(f, "Ann's \"pad\"");
        const std::string id = last_id();
        EXPECT_TRUE(std::regex_match(
            id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << id;
        EXPECT_EQ(app->payloads_of(kTrustPromptEvent).back(),
                  R"({"id":")" + id + R"(","device_name":"Ann's \"pad\"","fingerprint":")" +
                      base::hex_lower(f.bytes) + R"("})");
        EXPECT_EQ(app->window()->shows, round);
        EXPECT_EQ(app->window()->focuses, round);
        EXPECT_EQ(pending(), 1u);
        ASSERT_FALSE(h.is_finished());

        answer(id, decision);
        EXPECT_EQ(result(h), expected);
        EXPECT_EQ(resolved().back(), "\"" + id + "\"");
        EXPECT_EQ(resolved().size(), static_cast<std::size_t>(round));
        EXPECT_EQ(pending(), 0u);

        answer(id, decision); // a second click finds nothing
        EXPECT_EQ(resolved().size(), static_cast<std::size_t>(round));
    }
}

TEST_F(Prompts, ConcurrentPromptsAreApartAndIdsMatchExactly) {
    auto a = prompt(client_fp(1));
    const auto id_a = last_id();
    auto b = prompt(client_fp(2));
    const auto id_b = last_id();
    ASSERT_NE(id_a, id_b);
    ASSERT_EQ(pending(), 2u);

    answer(upper(id_a), Decision::trust); // another id: no effect
    answer(id_b, Decision::deny);
    EXPECT_EQ(result(b), TrustPromptResult::deny);
    EXPECT_FALSE(a.is_finished());
    EXPECT_EQ(resolved(), std::vector<std::string>{"\"" + id_b + "\""});

    clock.advance(60s);
    settle();
    EXPECT_EQ(result(a), TrustPromptResult::timed_out);
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(resolved(), (std::vector<std::string>{"\"" + id_b + "\"", "\"" + id_a + "\""}));
    answer(id_a, Decision::trust); // a late answer changes nothing
    EXPECT_EQ(resolved().size(), 2u);
}

// The limit is 60 s from the start of the wait; a failed announcement or a missing window
// does not shorten it, and its end is announced as the prompt's resolution.
TEST_F(Prompts, UnansweredPromptTimesOutAfterSixtySecondsAndLeavesNoEntry) {
    enum class Shell { normal, emit_fails, no_window };
    for (Shell shell : {Shell::normal, Shell::emit_fails, Shell::no_window}) {
        if (shell == Shell::emit_fails)
            app->refuse_emits();
        if (shell == Shell::no_window)
            app->remove_window();
        const auto start = clock.now();
        auto h = prompt(client_fp(9));
        ASSERT_EQ(clock.deadlines().back(), start + 60s);
        clock.advance(59s);
        settle();
        EXPECT_FALSE(h.is_finished());
        EXPECT_EQ(pending(), 1u);
        EXPECT_EQ(resolved().size(), shell == Shell::normal ? 0u : 1u);
        clock.advance(1s);
        settle();
        EXPECT_EQ(result(h), TrustPromptResult::timed_out);
        EXPECT_EQ(pending(), 0u);
        if (shell == Shell::normal) {
            EXPECT_EQ(app->window()->shows, 1);
            EXPECT_EQ(app->window()->focuses, 1);
            // The page drops the card of a prompt that can no longer be answered.
            EXPECT_EQ(resolved(), std::vector<std::string>{"\"" + last_id() + "\""});
        }
    }
    // Later emits were refused; a refused one changes nothing for the session.
    EXPECT_EQ(app->payloads_of(kTrustPromptEvent).size(), 1u);
    EXPECT_EQ(resolved().size(), 1u);
}

TEST_F(Prompts, DroppedReplySlotEndsTheWaitAsLost) {
    auto h = prompt(client_fp(4));
    const auto id = last_id();
    state->prompts->pending.clear(); // drops the sending end unsent
    settle();
    EXPECT_EQ(result(h), TrustPromptResult::lost);
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(resolved(), std::vector<std::string>{"\"" + id + "\""});
}

// The session that waits goes away (its client left and the session was dropped): its entry
// goes, the page drops the card, and a late answer on that card does nothing.
TEST_F(Prompts, AbortedWaiterRemovesItsEntryAndTheCard) {
    auto h = prompt(client_fp(5));
    const auto id = last_id();
    ASSERT_EQ(pending(), 1u);
    EXPECT_TRUE(resolved().empty());
    h.abort();
    settle();
    ASSERT_TRUE(h.is_finished());
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(resolved(), std::vector<std::string>{"\"" + id + "\""});
    answer(id, Decision::trust);
    EXPECT_EQ(resolved().size(), 1u);
}

// Aborted while it waits for the registry to take its entry out after the deadline.
TEST_F(Prompts, WaiterAbortedDuringItsOwnRemovalStillRemovesTheEntry) {
    auto h = prompt(client_fp(6));
    auto [release, released] = base::oneshot<int>();
    auto holder = base::spawn(ctx.get_executor(),
                              [](std::shared_ptr<PromptRegistry> p,
                                 base::OneshotReceiver<int> until) -> base::Task<void> {
                                  auto guard = co_await p->mutex.lock();
                                  co_await until.recv();
                              }(state->prompts, std::move(released)));
    settle();
    clock.advance(60s);
    settle(); // timed out, now parked on the registry lock
    ASSERT_FALSE(h.is_finished());
    h.abort();
    settle();
    ASSERT_TRUE(h.is_finished());
    release.send(1);
    settle();
    ASSERT_TRUE(holder.is_finished());
    EXPECT_EQ(pending(), 0u);
}

// An answer that lands while the deadline is being handled is either delivered (and announced
// by the answering side) or discarded (and the prompt announced by the waiter, as timed out):
// one announcement either way. Every interleaving step is tried.
TEST_F(Prompts, AnswerRacingTheDeadlineIsAnnouncedOnlyWhenDelivered) {
    for (int steps = 0; steps < 40; ++steps) {
        auto h = prompt(client_fp(7));
        const auto id = last_id();
        const auto announced_before = resolved().size();
        clock.advance(60s);
        ctx.restart();
        for (int i = 0; i < steps; ++i)
            ctx.poll_one();
        auto answering = base::spawn(
            ctx.get_executor(), resolve_trust_prompt(*app, *state->prompts, id, Decision::trust));
        settle();
        ASSERT_TRUE(answering.is_finished());
        const auto r = result(h);
        settle();
        EXPECT_EQ(resolved().size(), announced_before + 1) << "after " << steps << " steps";
        EXPECT_EQ(resolved().back(), "\"" + id + "\"");
        EXPECT_TRUE(r == TrustPromptResult::trust || r == TrustPromptResult::timed_out);
        EXPECT_EQ(pending(), 0u);
    }
}

TEST(Decision, ParsesOnlyTheThreeWireNames) {
    EXPECT_EQ(*decision_from_str("trust"), Decision::trust);
    EXPECT_EQ(*decision_from_str("onetime"), Decision::onetime);
    EXPECT_EQ(*decision_from_str("deny"), Decision::deny);
    for (const char* bad : {"Trust", "", "allow", "deny "}) {
        auto d = decision_from_str(bad);
        ASSERT_FALSE(d.ok()) << bad;
        EXPECT_NE(d.error().display().find("expected one of `trust`, `onetime`, `deny`"),
                  std::string::npos)
            << d.error().display();
    }
}

} // namespace
} // namespace tarno::core
