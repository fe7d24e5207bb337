#include "core/trust_store.hpp"

#include "base/log_capture.hpp"
#include "base/text_forms.hpp"
#include "core/test_support.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarno::core {
namespace {

using protocol::CertFingerprint;
using protocol::PinnedClient;

CertFingerprint fp(std::uint8_t first, std::uint8_t fill = 0) {
    CertFingerprint f;
    f.bytes.fill(fill);
    f.bytes[0] = first;
    return f;
}

PinnedClient record(const CertFingerprint& f, std::string name, bool revoked = false) {
    PinnedClient r;
    r.fingerprint = f;
    r.device_name = std::move(name);
    r.permissions = {true, true, true, true, true, false};
    r.first_seen_unix = 1700000000;
    r.last_seen_unix = 1700000000;
    r.revoked = revoked;
    return r;
}

// Writes a raw value under a key, as another writer (or a corrupted file) might.
void put_raw(const std::filesystem::path& dir, const std::string& key, const std::string& value) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "trust.db").c_str(), &db), SQLITE_OK);
    std::string sql = "INSERT OR REPLACE INTO trust VALUES ('" + key + "', '" + value + "')";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

TEST(TrustStore, RoundTripsInKeyOrderAndSurvivesReopen) {
    TempDir dir;
    {
        auto store = open_trust_store(dir.path());
        ASSERT_TRUE(store.ok()) << store.error().full();
        EXPECT_TRUE(list_pinned(**store)->empty());
        auto f1 = fp(0x01), f2 = fp(0xf0);
        ASSERT_TRUE(put_pinned(**store, f2, record(f2, "second")).ok());
        ASSERT_TRUE(put_pinned(**store, f1, record(f1, "first")).ok());
        auto got = get_pinned(**store, f2);
        ASSERT_TRUE(got.ok() && got->has_value());
        EXPECT_EQ(**got, record(f2, "second"));
        EXPECT_FALSE(get_pinned(**store, fp(0x55))->has_value());
    }
    auto store = open_trust_store(dir.path());
    ASSERT_TRUE(store.ok());
    auto all = list_pinned(**store);
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].device_name, "first");
    EXPECT_EQ((*all)[1].device_name, "second");
}

TEST(TrustStore, RevokeMarksOnlyTheFlagAndIgnoresUnknownClients) {
    TempDir dir;
    auto store = *open_trust_store(dir.path());
    auto f = fp(0x10);
    ASSERT_TRUE(put_pinned(*store, f, record(f, "laptop")).ok());
    ASSERT_TRUE(revoke_pinned(*store, fp(0x99)).ok());
    EXPECT_EQ(list_pinned(*store)->size(), 1u);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(revoke_pinned(*store, f).ok());
        EXPECT_EQ(**get_pinned(*store, f), record(f, "laptop", true));
    }
    // Pinning again replaces the revoked record whole.
    auto fresh = record(f, "new name");
    fresh.first_seen_unix = fresh.last_seen_unix = 1800000000;
    ASSERT_TRUE(put_pinned(*store, f, fresh).ok());
    EXPECT_EQ(**get_pinned(*store, f), fresh);
}

// Reads the raw value under a key, or "" when there is none.
std::string get_raw(const std::filesystem::path& dir, const std::string& key) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((dir / "trust.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT value FROM trust WHERE key = ?1", -1, &stmt, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    std::string value;
    if (sqlite3_step(stmt) == SQLITE_ROW)
        value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return value;
}

// One good and one broken record: the listing shows the good one and names the broken key in
// one WARN; reads of the broken key fail with the decode context and leave it as it is; pinning
// its fingerprint again replaces it.
TEST(TrustStore, UndecodableRecordIsSkippedByTheListingAndLeftUntouched) {
    TempDir dir;
    auto store = *open_trust_store(dir.path());
    auto good = fp(0x30), bad = fp(0x20);
    ASSERT_TRUE(put_pinned(*store, good, record(good, "good")).ok());
    const std::string key = base::hex_lower(bad.bytes);
    const char* bad_values[] = {
        "not json",
        R"({"fingerprint":"IAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","device_name":"x",)"
        R"("permissions":{"view":true,"control":true,"clipboard":true,"files":true,)"
        R"("audio":true,"unattended":false},"first_seen_unix":1,"last_seen_unix":1})",
    };
    for (const char* v : bad_values) {
        put_raw(dir.path(), key, v);
        log::testing::LogCapture logs;
        auto listed = list_pinned(*store);
        ASSERT_TRUE(listed.ok()) << v << ": " << listed.error().full();
        EXPECT_EQ(*listed, std::vector<PinnedClient>{record(good, "good")});
        EXPECT_EQ(logs.matching({"WARN", "undecodable pinned client — skipped"}).size(), 1u);
        EXPECT_EQ(logs.matching({"WARN", "key=" + key, "error="}).size(), 1u) << logs.text();
        auto got = get_pinned(*store, bad);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().display(), "decode pinned client");
        auto revoked = revoke_pinned(*store, bad);
        ASSERT_FALSE(revoked.ok());
        EXPECT_EQ(revoked.error().display(), "decode pinned client");
        EXPECT_EQ(get_raw(dir.path(), key), v);
    }
    ASSERT_TRUE(put_pinned(*store, bad, record(bad, "pinned again")).ok());
    EXPECT_EQ(**get_pinned(*store, bad), record(bad, "pinned again"));
    EXPECT_EQ(list_pinned(*store)->size(), 2u);
}

TEST(TrustStore, OpenFailureNamesThePath) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "trust.db"); // a directory, not a database
    auto store = open_trust_store(dir.path());
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().display(), "open trust store " + (dir.path() / "trust.db").string());
    EXPECT_GE(store.error().chain().size(), 2u);
}

// A writer killed mid-burst loses no record it had acknowledged.
TEST(TrustStore, KillDuringBurstLosesNoAcknowledgedWrite) {
    TempDir dir;
    { ASSERT_TRUE(open_trust_store(dir.path()).ok()); }
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipefd[0]);
        auto store = open_trust_store(dir.path());
        if (!store.ok())
            _exit(2);
        for (int i = 0; i < 100000; ++i) {
            auto f = fp(static_cast<std::uint8_t>(i & 0xff), static_cast<std::uint8_t>(i >> 8));
            if (!put_pinned(**store, f, record(f, std::to_string(i))).ok())
                _exit(3);
            // Acknowledge only after put_pinned returned.
            if (write(pipefd[1], &i, sizeof i) != sizeof i)
                _exit(4);
        }
        _exit(0);
    }
    close(pipefd[1]);
    int last = -1, got = 0;
    while (got < 200 && read(pipefd[0], &last, sizeof last) == sizeof last)
        ++got;
    kill(child, SIGKILL);
    // Drain what the child acknowledged before it died.
    while (read(pipefd[0], &last, sizeof last) == sizeof last) {
    }
    close(pipefd[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_GE(last, 199);

    auto store = open_trust_store(dir.path());
    ASSERT_TRUE(store.ok());
    for (int i = 0; i <= last; ++i) {
        auto f = fp(static_cast<std::uint8_t>(i & 0xff), static_cast<std::uint8_t>(i >> 8));
        auto r = get_pinned(**store, f);
        ASSERT_TRUE(r.ok() && r->has_value()) << "acknowledged record " << i << " lost";
        EXPECT_EQ((*r)->device_name, std::to_string(i));
    }
}

// The connection that the next open_trust_store makes, caught as SQLite opens it.
sqlite3* g_opened = nullptr;
int catch_connection(sqlite3* db, char**, const sqlite3_api_routines*) {
    g_opened = db;
    return SQLITE_OK;
}

// Another writer changes the record while a revoke is about to run. The revoke waits for
// that writer and then reads, so its write keeps the other writer's change.
TEST(TrustStore, RevokeReadsAndWritesInOneTransaction) {
    TempDir dir;
    g_opened = nullptr;
    using Entry = void (*)();
    ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<Entry>(&catch_connection)), SQLITE_OK);
    auto store = open_trust_store(dir.path());
    sqlite3_cancel_auto_extension(reinterpret_cast<Entry>(&catch_connection));
    ASSERT_TRUE(store.ok());
    ASSERT_NE(g_opened, nullptr);
    auto f = fp(0x30);
    ASSERT_TRUE(put_pinned(**store, f, record(f, "older")).ok());

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "trust.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const std::string update = "UPDATE trust SET value = '" +
                               protocol::encode_pinned_client(record(f, "newer")) +
                               "' WHERE key = '" + base::hex_lower(f.bytes) + "'";
    ASSERT_EQ(sqlite3_exec(other, update.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);

    // When the revoke first finds the database locked, the other writer commits.
    struct Busy {
        sqlite3* other;
        int calls = 0;
    } busy{other};
    sqlite3_busy_handler(
        g_opened,
        [](void* p, int) {
            auto* b = static_cast<Busy*>(p);
            if (b->calls++ == 0)
                sqlite3_exec(b->other, "COMMIT", nullptr, nullptr, nullptr);
            return b->calls < 1000 ? 1 : 0;
        },
        &busy);
    ASSERT_TRUE(revoke_pinned(**store, f).ok());
    sqlite3_busy_handler(g_opened, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_GE(busy.calls, 1);
    auto got = **get_pinned(**store, f);
    EXPECT_EQ(got.device_name, "newer");
    EXPECT_TRUE(got.revoked);
}

} // namespace
} // namespace tarno::core
