#include "core/startup.hpp"

#include "base/log_capture.hpp"
#include "core/password.hpp"
#include "core/test_support.hpp"
#include "core/trust_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>

namespace tarno::core {
namespace {

TEST(Startup, SignalingUrlIsTheVariableWhenUsableElseTheSecureDefault) {
    EXPECT_EQ(signaling_url_from_value(std::nullopt), kDefaultSignalingUrl);
    EXPECT_EQ(signaling_url_from_value(std::string("\xff\xfe")), kDefaultSignalingUrl);
    EXPECT_EQ(signaling_url_from_value(std::string("")), "");
    EXPECT_EQ(signaling_url_from_value(std::string(" ws://127.0.0.1:9000/x ")),
              " ws://127.0.0.1:9000/x ");
    const std::string def(kDefaultSignalingUrl);
    ASSERT_TRUE(def.starts_with("wss://"));
    const auto host_and_path = def.substr(6);
    EXPECT_EQ(host_and_path.substr(host_and_path.find('/')), "/ws");
    EXPECT_EQ(host_and_path.find(':'), std::string::npos); // no port
}

// Sets TARNO_DATA_DIR for one test and restores it after.
class DataDirVar {
public:
    explicit DataDirVar(const std::filesystem::path& dir) {
        if (const char* v = std::getenv("TARNO_DATA_DIR"))
            old_ = v;
        setenv("TARNO_DATA_DIR", dir.c_str(), 1);
    }
    ~DataDirVar() {
        if (old_)
            setenv("TARNO_DATA_DIR", old_->c_str(), 1);
        else
            unsetenv("TARNO_DATA_DIR");
    }

private:
    std::optional<std::string> old_;
};

TEST(Startup, HostStateStartsConsistentAndKeepsItsIdentityAcrossRuns) {
    TempDir dir;
    const auto data = dir.path() / "not" / "yet" / "there";
    DataDirVar var(data);

    auto built = build_host_state();
    ASSERT_TRUE(built.ok()) << built.error().full();
    auto& s = **built;
    EXPECT_EQ(s.host_id, host_id_from_fingerprint(s.identity.fingerprint));
    const std::string password = *s.password->lock().value();
    EXPECT_EQ(password.size(), 6u);
    EXPECT_EQ(password.find_first_not_of("0123456789"), std::string::npos);
    {
        auto auth = s.auth->lock();
        ASSERT_TRUE(auth.ok());
        EXPECT_TRUE(*verify_password(password, (*auth)->session_hash));
        EXPECT_TRUE((*auth)->failures.empty());
    }
    EXPECT_TRUE(s.prompts->pending.empty());
    ASSERT_TRUE(s.trust);
    EXPECT_TRUE(list_pinned(*s.trust)->empty());
    EXPECT_TRUE(std::filesystem::exists(data / "trust.db"));

    const auto first_fingerprint = s.identity.fingerprint;
    built = base::Error("replaced"); // closes the store before the second start
    auto again = build_host_state();
    ASSERT_TRUE(again.ok()) << again.error().full();
    EXPECT_EQ((*again)->identity.fingerprint, first_fingerprint);
}

// A broken record next to a good one: start-up at info goes on and counts the good one.
TEST(Startup, AnUndecodableTrustRecordDoesNotStopStartUp) {
    TempDir dir;
    DataDirVar var(dir.path());
    {
        auto store = open_trust_store(dir.path());
        ASSERT_TRUE(store.ok()) << store.error().full();
        protocol::CertFingerprint good;
        good.bytes.fill(0x11);
        ASSERT_TRUE(put_pinned(**store, good,
                               {good, "good", {true, true, true, true, true, false}, 1, 1, false})
                        .ok());
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir.path() / "trust.db").c_str(), &db), SQLITE_OK);
        const std::string sql = "INSERT INTO trust VALUES ('" + std::string(64, '2') + "', '{')";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    log::testing::LogCapture logs("info");
    auto built = build_host_state();
    ASSERT_TRUE(built.ok()) << built.error().full();
    EXPECT_EQ(logs.count({"INFO", "tarno-host identity ready", "pinned=1"}), 1u) << logs.text();
    EXPECT_EQ(logs.count({"WARN", "undecodable pinned client", std::string(64, '2')}), 1u);
}

} // namespace
} // namespace tarno::core
