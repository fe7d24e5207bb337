#include "core/reachability.hpp"

#include "base/runtime.hpp"
#include "core/recording_app.hpp"
#include "core/status.hpp"

#include <gtest/gtest.h>

namespace tarno::core {
namespace {

using namespace std::chrono_literals;

TEST(Reachability, JsonFormOfEachStateWithTheWaitCountedFromNow) {
    base::ManualClock clock;
    const auto offline = Reachability::offline("the signaling server refused the connection", clock,
                                               clock.now() + 12215ms);
    struct Case {
        Reachability reach;
        std::string json;
    };
    const Case cases[] = {
        {Reachability::connecting(), R"({"state":"connecting"})"},
        {Reachability::online(7), R"({"state":"online","host_id":"000 000 007"})"},
        {offline, R"({"state":"offline","reason":"the signaling server refused the connection",)"
                  R"("retry_in_ms":12215})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reachability_json(c.reach), c.json);

    // Later, less is left; a part of a millisecond counts whole; a deadline passed is 0.
    const auto left = [&] {
        const auto json = reachability_json(offline);
        return json.substr(json.rfind(':') + 1);
    };
    clock.advance(12s);
    EXPECT_EQ(left(), "215}");
    clock.advance(214900us);
    EXPECT_EQ(left(), "1}");
    clock.advance(1s);
    EXPECT_EQ(left(), "0}");
}

TEST(Reachability, AReasonIsOneLineOfValidUtf8AndNoLongerThanTheLimit) {
    base::ManualClock clock;
    const auto fit = [&](std::string_view text) {
        return Reachability::offline(text, clock, clock.now()).reason;
    };
    const std::string long_text(300, 'x');
    struct Case {
        std::string_view text;
        std::string reason;
    };
    const Case cases[] = {
        {"refused: id taken.", "refused: id taken"},
        {"two\nlines\r\n\tand a tab  ", "two lines and a tab"},
        {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
        {"gr\xC3\xBC\xC3\x9F \"quoted\" <b>", "gr\xC3\xBC\xC3\x9F \"quoted\" <b>"},
        {long_text, std::string(kReasonLength, 'x') + "\xE2\x80\xA6"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fit(c.text), c.reason) << c.text;
    EXPECT_EQ(reachability_json(Reachability::offline("say \"no\"", clock, clock.now())),
              R"({"state":"offline","reason":"say \"no\"","retry_in_ms":0})");
}

TEST(Reachability, EachChangeIsStoredThenSentToThePageAndTheTrayInOrder) {
    TempDir dir;
    auto rt = std::move(base::Runtime::multi_thread(1)).value();
    auto state = test_host_state(dir, Fingerprint{}, 123456789, "104729", "");
    RecordingApp app(state, rt->executor());
    EXPECT_EQ(*state->reachability->lock_ignoring_poison(), Reachability::connecting());

    base::ManualClock clock;
    set_reachability(app, Reachability::online(123456789));
    set_reachability(app, Reachability::offline("the connection to the signaling server was lost",
                                                clock, clock.now() + 3s));
    EXPECT_EQ(app.payloads_of(kReachabilityEvent),
              (std::vector<std::string>{
                  R"({"state":"online","host_id":"123 456 789"})",
                  R"({"state":"offline","reason":"the connection to the signaling server was )"
                  R"(lost","retry_in_ms":3000})"}));
    EXPECT_EQ(app.tooltips(),
              (std::vector<std::string>{
                  "Tarno Host — Online",
                  "Tarno Host — Offline: the connection to the signaling server was lost"}));
    EXPECT_EQ(reachability_tray_text(Reachability::connecting()), "Tarno Host — Connecting…");

    // get_status carries the state as its last member, the wait counted at the answer.
    clock.advance(1s);
    const auto status = host_status_json(*state);
    EXPECT_TRUE(status.ends_with(R"("rotates_in_secs":60,"reachability":{"state":"offline",)"
                                 R"("reason":"the connection to the signaling server was lost",)"
                                 R"("retry_in_ms":2000}})"))
        << status;
}

} // namespace
} // namespace tarno::core
