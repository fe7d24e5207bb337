#include "core/status.hpp"

#include "base/runtime.hpp"
#include "core/password.hpp"
#include "core/recording_app.hpp"

#include <gtest/gtest.h>

namespace tarno::core {
namespace {

using namespace std::chrono_literals;

constexpr char kStartPassword[] = "104729";

Fingerprint host_fp() {
    Fingerprint f;
    for (std::size_t i = 0; i < f.size(); ++i)
        f[i] = static_cast<std::uint8_t>(i * 8 + 1);
    return f;
}

const std::string kColonFp = "01:09:11:19:21:29:31:39:41:49:51:59:61:69:71:79:"
                             "81:89:91:99:a1:a9:b1:b9:c1:c9:d1:d9:e1:e9:f1:f9";

std::string status_json(std::string_view host_id, std::string_view password) {
    return R"({"host_id":")" + std::string(host_id) + R"(","fingerprint":")" + kColonFp +
           R"(","password":")" + std::string(password) +
           R"(","rotates_in_secs":60,"reachability":{"state":"connecting"}})";
}

std::string password_of(const std::string& status) {
    const std::string key = R"("password":")";
    auto at = status.find(key) + key.size();
    return status.substr(at, status.find('"', at) - at);
}

std::string session_hash(HostState& s) {
    return s.auth->lock_ignoring_poison()->session_hash;
}
std::string password_text(HostState& s) {
    return *s.password->lock_ignoring_poison();
}

TEST(HostStatus, JsonFormKeepsLeadingZerosAndShowsNoPasswordWhenItsLockIsPoisoned) {
    TempDir dir;
    struct Case {
        std::uint32_t id;
        const char* text;
    };
    for (const Case& c :
         {Case{7, "000 000 007"}, Case{999999999, "999 999 999"}, Case{12005030, "012 005 030"}}) {
        auto state = test_host_state(dir, host_fp(), c.id, kStartPassword, "");
        EXPECT_EQ(host_status_json(*state), status_json(c.text, kStartPassword));
    }
    auto state = test_host_state(dir, host_fp(), 7, kStartPassword, "");
    poison(*state->password);
    EXPECT_EQ(host_status_json(*state), status_json("000 000 007", ""));
}

class Rotation : public ::testing::Test {
protected:
    void SetUp() override {
        start_hash = *hash_password(kStartPassword, host_fp());
        state = test_host_state(dir, host_fp(), 7, kStartPassword, start_hash);
    }
    TempDir dir;
    std::string start_hash;
    std::shared_ptr<HostState> state;
};

TEST_F(Rotation, StoresAVerifyingHashBeforeTheText) {
    ASSERT_TRUE(rotate_password(*state));
    const auto text = password_text(*state);
    EXPECT_EQ(text.size(), 6u);
    EXPECT_TRUE(*verify_password(text, session_hash(*state)));
}

TEST_F(Rotation, PoisonedAuthLockKeepsTheHashButUpdatesTheText) {
    poison(*state->auth);
    ASSERT_TRUE(rotate_password(*state));
    EXPECT_EQ(session_hash(*state), start_hash);
    const auto text = password_text(*state);
    EXPECT_EQ(password_of(host_status_json(*state)), text);
    if (text != kStartPassword) { // one draw in a million repeats the password
        EXPECT_FALSE(*verify_password(text, session_hash(*state)));
    }
}

TEST_F(Rotation, PoisonedPasswordLockReplacesTheHashAndBlanksTheStatus) {
    poison(*state->password);
    ASSERT_TRUE(rotate_password(*state));
    EXPECT_EQ(password_text(*state), kStartPassword);
    EXPECT_EQ(password_of(host_status_json(*state)), "");
    EXPECT_NE(session_hash(*state), ""); // replaced with the hash of an unseen password
    EXPECT_TRUE(session_hash(*state).starts_with("$argon2id$"));
}

// The task on a manual clock: the first tick only announces, then one rotation and one
// event per tick on a fixed 60-second grid; missed ticks fire back to back.
TEST_F(Rotation, TaskAnnouncesAtOnceThenRotatesOncePerTickOnTheGrid) {
    WatchedClock clock; // outlives the runtime and so the task
    auto rt = std::move(base::Runtime::multi_thread(2)).value();
    const auto t0 = clock.now();
    auto app = std::make_shared<RecordingApp>(state, rt->executor());
    rt->spawn(password_rotation_task(app, clock));

    auto first = app->wait_for_event(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (RecordedEvent{std::string(kHostStatusEvent),
                                     status_json("000 000 007", kStartPassword)}));
    // Parked on the next tick: nothing was rotated and nothing more is sent.
    ASSERT_TRUE(clock.wait_for_sleeps(2));
    EXPECT_EQ(app->events().size(), 1u);
    EXPECT_EQ(session_hash(*state), start_hash);

    struct Step {
        base::Clock::Duration advance;
        std::size_t events_after;
    };
    // 60 s: the first rotation; then a 3-period gap bursts three; then back on the grid.
    for (const Step& s : {Step{60s, 2}, Step{180s + 30s, 5}, Step{30s, 6}}) {
        clock.advance(s.advance);
        ASSERT_TRUE(app->wait_for_event(s.events_after));
        ASSERT_TRUE(clock.wait_for_sleeps(s.events_after + 1));
        const auto events = app->events();
        ASSERT_EQ(events.size(), s.events_after);
        const auto& last = events.back();
        EXPECT_EQ(last.name, kHostStatusEvent);
        EXPECT_EQ(last.payload, status_json("000 000 007", password_text(*state)));
        EXPECT_TRUE(*verify_password(password_text(*state), session_hash(*state)));
    }
    std::vector<base::Clock::TimePoint> grid;
    for (int k = 0; k <= 6; ++k)
        grid.push_back(t0 + k * 60s);
    EXPECT_EQ(clock.deadlines(), grid);
}

TEST_F(Rotation, FailedEmitIsDroppedAndTheNextRotationStillRuns) {
    WatchedClock clock; // outlives the runtime and so the task
    auto rt = std::move(base::Runtime::multi_thread(2)).value();
    auto app = std::make_shared<RecordingApp>(state, rt->executor());
    app->refuse_emits();
    rt->spawn(password_rotation_task(app, clock));
    ASSERT_TRUE(clock.wait_for_sleeps(2));
    clock.advance(60s);
    ASSERT_TRUE(clock.wait_for_sleeps(3));
    EXPECT_TRUE(*verify_password(password_text(*state), session_hash(*state)));
    EXPECT_TRUE(app->events().empty());
}

} // namespace
} // namespace tarno::core
