#include "core/ui_commands.hpp"

#include "base/runtime.hpp"
#include "base/text_forms.hpp"
#include "core/recording_app.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <thread>

namespace tarno::core {
namespace {

using namespace std::chrono_literals;
using protocol::CertFingerprint;
using protocol::PinnedClient;

CertFingerprint client_fp(std::uint8_t first) {
    CertFingerprint f;
    for (std::size_t i = 0; i < f.bytes.size(); ++i)
        f.bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
    f.bytes[0] = first;
    return f;
}

PinnedClient record(const CertFingerprint& f, std::string name, bool revoked = false) {
    return {f,          std::move(name), {true, true, true, false, true, false},
            1700000000, 1700000500,      revoked};
}

void raw_sql(const std::filesystem::path& dir, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "trust.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// A failure's text, or the answer's JSON prefixed with "ok ".
std::string text(const CommandResult& r) {
    return r.ok() ? "ok " + *r : r.error().display();
}

class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        Fingerprint host{};
        host.fill(0xee);
        state = test_host_state(dir, host, 7, "314159", "");
        ASSERT_TRUE(state->trust);
        rt = std::move(base::Runtime::multi_thread(2)).value();
        app = std::make_shared<RecordingApp>(state, rt->executor());
    }

    // Calls a command that answers at once.
    std::string call(std::string_view name, std::string_view args = "{}") {
        std::optional<CommandResult> answer;
        EXPECT_TRUE(
            invoke_handler(app, name, args, [&](CommandResult r) { answer = std::move(r); }));
        EXPECT_TRUE(answer) << name << " did not answer at once";
        return answer ? text(*answer) : "";
    }
    std::string revoke(std::string_view hex) {
        return call("revoke_client", R"({"fingerprint":")" + std::string(hex) + "\"}");
    }
    std::vector<PinnedClient> stored() { return *list_pinned(*state->trust); }

    TempDir dir;
    WatchedClock clock;
    std::shared_ptr<HostState> state;
    std::unique_ptr<base::Runtime> rt;
    std::shared_ptr<RecordingApp> app;
};

TEST_F(Commands, OtherNamesAreLeftToTheShell) {
    for (const char* name : {"", "Get_Status", "get_status ", "list", "resolve"}) {
        bool answered = false;
        EXPECT_FALSE(invoke_handler(app, name, "{}", [&](CommandResult) { answered = true; }));
        EXPECT_FALSE(answered) << name;
    }
}

TEST_F(Commands, GetStatusAnswersTheStatusRecord) {
    const std::string fp = "ee:ee:ee:ee:ee:ee:ee:ee:ee:ee:ee:ee:ee:ee:ee:ee:"
                           "ee:ee:ee:ee:ee:ee:ee:ee:ee:ee:ee:ee:ee:ee:ee:ee";
    EXPECT_EQ(call("get_status"), R"(ok {"host_id":"000 000 007","fingerprint":")" + fp +
                                      R"(","password":"314159","rotates_in_secs":60,)"
                                      R"("reachability":{"state":"connecting"}})");
    poison(*state->password);
    EXPECT_EQ(call("get_status"), R"(ok {"host_id":"000 000 007","fingerprint":")" + fp +
                                      R"(","password":"","rotates_in_secs":60,)"
                                      R"("reachability":{"state":"connecting"}})");
}

TEST_F(Commands, ListTrustedInKeyOrderWithRevokedClientsKept) {
    EXPECT_EQ(call("list_trusted"), "ok []");
    const auto high = client_fp(0xf0), low = client_fp(0x0f);
    ASSERT_TRUE(put_pinned(*state->trust, high, record(high, "Büro \"PC\"", true)).ok());
    ASSERT_TRUE(put_pinned(*state->trust, low, record(low, "phone")).ok());
    EXPECT_EQ(call("list_trusted"),
              "ok [{\"fingerprint\":\"" + base::hex_lower(low.bytes) +
                  "\",\"device_name\":\"phone\",\"first_seen_unix\":1700000000,"
                  "\"last_seen_unix\":1700000500,\"revoked\":false},"
                  "{\"fingerprint\":\"" +
                  base::hex_lower(high.bytes) +
                  "\",\"device_name\":\"Büro \\\"PC\\\"\",\"first_seen_unix\":1700000000,"
                  "\"last_seen_unix\":1700000500,\"revoked\":true}]");
}

TEST_F(Commands, RevokeRefusesMalformedFingerprintsWithTheirOwnTexts) {
    const std::string hex64 = base::hex_lower(client_fp(0x11).bytes);
    const std::string non_ascii = "\xc3\xa9"; // one two-byte character
    struct Case {
        std::string input;
        const char* error;
    };
    const Case cases[] = {
        {std::string(63, 'z'), "hex length not even"},
        {hex64.substr(1), "hex length not even"},
        {hex64 + "00", "fingerprint must be 32 bytes / 64 hex chars"},
        {"zz" + hex64, "invalid digit found in string"},
        {hex64.substr(2) + "g0", "invalid digit found in string"},
        {"0x" + hex64.substr(2), "invalid digit found in string"},
        {" " + hex64.substr(1), "invalid digit found in string"},
        {"+f" + hex64.substr(2), "invalid digit found in string"},
        {non_ascii + hex64.substr(2), "invalid digit found in string"},
        {"", "fingerprint must be 32 bytes / 64 hex chars"},
        {hex64.substr(2), "fingerprint must be 32 bytes / 64 hex chars"},
    };
    const auto f = client_fp(0x11);
    ASSERT_TRUE(put_pinned(*state->trust, f, record(f, "laptop")).ok());
    for (const auto& c : cases)
        EXPECT_EQ(revoke(c.input), c.error) << '"' << c.input << '"';
    // Arguments the shell's decoding refuses: an error text, and nothing runs.
    for (const char* args : {"{}", R"({"fingerprint":7})", R"({"id":"x"})", "", "{"}) {
        auto answer = call("revoke_client", args);
        EXPECT_FALSE(answer.starts_with("ok ")) << args;
        EXPECT_FALSE(answer.empty()) << args;
    }
    EXPECT_EQ(stored(), std::vector<PinnedClient>{record(f, "laptop")});
}

TEST_F(Commands, RevokeMarksOnlyTheFlagWhateverTheCaseOfTheHex) {
    const auto f = client_fp(0xab), other = client_fp(0xcd);
    ASSERT_TRUE(put_pinned(*state->trust, f, record(f, "laptop")).ok());
    ASSERT_TRUE(put_pinned(*state->trust, other, record(other, "phone")).ok());
    std::string hex = base::hex_lower(f.bytes);
    for (auto& c : hex)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    EXPECT_EQ(revoke(hex), "ok null");
    EXPECT_EQ(stored(),
              (std::vector<PinnedClient>{record(f, "laptop", true), record(other, "phone")}));
    EXPECT_EQ(revoke(hex), "ok null"); // already revoked: the same content again
    EXPECT_EQ(revoke(base::hex_lower(client_fp(0x01).bytes)), "ok null"); // unknown: nothing
    EXPECT_EQ(stored(),
              (std::vector<PinnedClient>{record(f, "laptop", true), record(other, "phone")}));
}

TEST_F(Commands, StoreFailuresAnswerOnlyTheOutermostPhrase) {
    const auto f = client_fp(0x22);
    raw_sql(dir.path(), "INSERT INTO trust VALUES ('" + base::hex_lower(f.bytes) + "', '[1,2')");
    // The listing skips the record it cannot read; revoking that very record cannot.
    EXPECT_EQ(call("list_trusted"), "ok []");
    EXPECT_EQ(revoke(base::hex_lower(f.bytes)), "decode pinned client");
    raw_sql(dir.path(), "DROP TABLE trust");
    EXPECT_EQ(call("list_trusted"), "walk trust store");
    EXPECT_EQ(revoke(base::hex_lower(f.bytes)), "read trust store");
}

// resolve_trust_prompt runs as a task of its own, off the calling thread, and answers null
// whatever the id; a decision outside the three names never reaches the registry.
TEST_F(Commands, ResolveTrustPromptRunsAsATaskAndAnswersNull) {
    auto waiter =
        rt->spawn(await_trust_decision(*app, state->prompts, "laptop", client_fp(3), clock));
    auto announced = app->wait_for_event(1);
    ASSERT_TRUE(announced);
    const std::string id = announced->payload.substr(7, 36);

    struct Answer {
        std::string text;
        std::thread::id thread;
    };
    auto resolve = [&](const std::string& args) {
        auto done = std::make_shared<std::promise<Answer>>();
        EXPECT_TRUE(invoke_handler(app, "resolve_trust_prompt", args, [done](CommandResult r) {
            done->set_value({text(r), std::this_thread::get_id()});
        }));
        auto answered = done->get_future();
        EXPECT_EQ(answered.wait_for(20s), std::future_status::ready) << args;
        return answered.get();
    };

    for (const char* bad :
         {R"({"id":"ID","decision":"maybe"})", R"({"id":"ID","decision":"Trust"})",
          R"({"decision":"trust"})", R"({"id":"ID"})", R"({"id":1,"decision":"deny"})"}) {
        std::string args = bad;
        if (auto at = args.find("ID"); at != std::string::npos)
            args.replace(at, 2, id);
        auto a = resolve(args);
        EXPECT_FALSE(a.text.starts_with("ok ")) << args;
    }
    EXPECT_FALSE(waiter.is_finished());

    const auto unknown = resolve(R"({"id":"no-such-prompt","decision":"trust"})");
    EXPECT_EQ(unknown.text, "ok null");
    EXPECT_NE(unknown.thread, std::this_thread::get_id());
    EXPECT_EQ(app->events().size(), 1u); // the answer came after any event it would send

    EXPECT_EQ(resolve(R"({"id":")" + id + R"(","decision":"onetime"})").text, "ok null");
    auto r = waiter.blocking_join();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), TrustPromptResult::onetime);
    EXPECT_EQ(app->payloads_of(kPromptResolvedEvent), std::vector<std::string>{"\"" + id + "\""});
}

} // namespace
} // namespace tarno::core
