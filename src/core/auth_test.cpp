#include "core/auth.hpp"

#include "base/text_forms.hpp"
#include "core/password.hpp"
#include "core/test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace tarno::core {
namespace {

using namespace std::chrono_literals;
using protocol::AuthMessage;
using protocol::CertFingerprint;
using protocol::Permissions;
using protocol::PinnedClient;
using protocol::RejectReason;

constexpr char kPassword[] = "482913";
constexpr char kWrong[] = "000000";

CertFingerprint client_fp(std::uint8_t first) {
    CertFingerprint f;
    f.bytes.fill(0xa5);
    f.bytes[0] = first;
    return f;
}

AuthMessage hello(const CertFingerprint& f, std::optional<std::string> password,
                  std::string name = "laptop") {
    return {AuthMessage::ClientHello{f, std::move(name), std::move(password)}};
}

AuthOutcome::Rejected rejected(RejectReason r) {
    return {r};
}

class Auth : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Fingerprint host{};
        host.fill(0x42);
        hash_ = new std::string(*hash_password(kPassword, host));
    }
    static void TearDownTestSuite() { delete hash_; }

    void SetUp() override {
        store = *open_trust_store(dir.path());
        state.session_hash = *hash_;
    }

    // The client presents the certificate it names.
    AuthOutcome bound(const AuthMessage& m, const CertFingerprint& f) {
        return authenticate_client(state, m, f, *store, clock);
    }
    AuthOutcome attempt(std::optional<std::string> password) {
        return bound(hello(fp, std::move(password)), fp);
    }
    const FailureWindow* window() const {
        auto it = state.failures.find(base::hex_lower(fp.bytes));
        return it == state.failures.end() ? nullptr : &it->second;
    }
    PinnedClient pinned(bool revoked, Permissions p = {true, true, false, false, true, true}) {
        PinnedClient r{fp, "stored name", p, 1600000000, 1600000100, revoked};
        EXPECT_TRUE(put_pinned(*store, fp, r).ok());
        return r;
    }

    static std::string* hash_;
    TempDir dir;
    TrustStorePtr store;
    AuthState state;
    base::ManualClock clock{base::Clock::TimePoint{} + 1h};
    const CertFingerprint fp = client_fp(0x01);
};

std::string* Auth::hash_ = nullptr;

template <class T> const T* as(const AuthOutcome& o) {
    return std::get_if<T>(&o.value);
}

TEST_F(Auth, FirstMessagesOtherThanHelloAreBadPasswordAndNotCounted) {
    const AuthMessage others[] = {
        {AuthMessage::Accepted{true, {true, true, true, true, true, true}}},
        {AuthMessage::Rejected{RejectReason::RateLimited}},
        {AuthMessage::PasswordRequired{}},
    };
    for (const auto& m : others) {
        auto out = bound(m, fp);
        ASSERT_NE(as<AuthOutcome::Rejected>(out), nullptr);
        EXPECT_EQ(*as<AuthOutcome::Rejected>(out), rejected(RejectReason::BadPassword));
    }
    EXPECT_TRUE(state.failures.empty());
}

TEST_F(Auth, PinnedClientOnItsOwnCertificateIsAcceptedWithStoredRightsAndNothingChanges) {
    const auto record = pinned(false);
    // Even while its fingerprint is rate-limited, and whatever password it sends.
    state.failures[base::hex_lower(fp.bytes)] = {clock.now(), kMaxWrongPasswords};
    const auto failures_before = state.failures.size();
    for (const auto& password :
         {std::optional<std::string>(), std::optional<std::string>(kWrong)}) {
        auto out = attempt(password);
        ASSERT_NE(as<AuthOutcome::Accepted>(out), nullptr);
        EXPECT_EQ(*as<AuthOutcome::Accepted>(out),
                  (AuthOutcome::Accepted{true, record.permissions}));
    }
    EXPECT_EQ(state.failures.size(), failures_before);
    EXPECT_EQ(window()->count, kMaxWrongPasswords);
    EXPECT_EQ(**get_pinned(*store, fp), record); // last_seen_unix is not written
}

// A client must hold the certificate it names, on the pinned and the password path
// alike; a mismatch is refused before any password is checked and never counted.
TEST_F(Auth, StatedFingerprintMustMatchThePeerCertificate) {
    pinned(false);
    const std::optional<CertFingerprint> peers[] = {std::nullopt, client_fp(0x02)};
    for (const auto& peer : peers) {
        for (int i = 0; i < 7; ++i) {
            auto out = authenticate_client(state, hello(fp, kPassword), peer, *store, clock);
            ASSERT_NE(as<AuthOutcome::Rejected>(out), nullptr);
            EXPECT_EQ(*as<AuthOutcome::Rejected>(out), rejected(RejectReason::BadPassword));
        }
    }
    EXPECT_TRUE(state.failures.empty());
}

TEST_F(Auth, RevokedClientTakesThePasswordPathAndTrustRepinsIt) {
    pinned(true);
    state.failures[base::hex_lower(fp.bytes)] = {clock.now(), 2};
    auto out = bound(hello(fp, kPassword, "new laptop"), fp);
    ASSERT_NE(as<AuthOutcome::NeedsPrompt>(out), nullptr);
    EXPECT_EQ(*as<AuthOutcome::NeedsPrompt>(out), (AuthOutcome::NeedsPrompt{"new laptop", fp}));
    EXPECT_EQ(window(), nullptr);

    state.failures[base::hex_lower(fp.bytes)] = {clock.now(), 3};
    auto pin = pin_trusted(state, *store, fp, "new laptop");
    ASSERT_NE(as<AuthOutcome::Accepted>(pin), nullptr);
    EXPECT_EQ(*as<AuthOutcome::Accepted>(pin),
              (AuthOutcome::Accepted{false, {true, true, true, true, true, false}}));
    EXPECT_EQ(window(), nullptr);
    auto stored = **get_pinned(*store, fp);
    EXPECT_FALSE(stored.revoked);
    EXPECT_EQ(stored.device_name, "new laptop");
    EXPECT_EQ(stored.permissions, kPromptedPermissions);
    EXPECT_EQ(stored.first_seen_unix, stored.last_seen_unix);
    EXPECT_GT(stored.first_seen_unix, 1600000100u);
}

// Five wrong passwords lock the fingerprint out until more than 60 s after the first.
TEST_F(Auth, FixedWindowLocksOutUntilMoreThanSixtySecondsAfterTheFirstWrongPassword) {
    const auto t0 = clock.now();
    for (std::uint32_t i = 1; i <= 5; ++i) {
        EXPECT_EQ(*as<AuthOutcome::Rejected>(attempt(kWrong)), rejected(RejectReason::BadPassword));
        ASSERT_NE(window(), nullptr);
        EXPECT_EQ(window()->count, i);
        EXPECT_EQ(window()->start, t0); // later failures do not move the window
        if (i < 5)
            clock.advance(10s);
    }
    clock.advance(10s); // 50 s: even the right password is refused
    EXPECT_EQ(*as<AuthOutcome::Rejected>(attempt(kPassword)), rejected(RejectReason::RateLimited));
    EXPECT_EQ(*as<AuthOutcome::Rejected>(attempt(std::nullopt)),
              rejected(RejectReason::RateLimited));
    clock.advance(10s); // exactly 60 s: still open
    EXPECT_EQ(*as<AuthOutcome::Rejected>(attempt(kPassword)), rejected(RejectReason::RateLimited));
    EXPECT_EQ(window()->count, 5u);
    clock.advance(1ns);
    auto out = attempt(kPassword);
    ASSERT_NE(as<AuthOutcome::NeedsPrompt>(out), nullptr);
    EXPECT_EQ(window(), nullptr);
}

TEST_F(Auth, WrongPasswordAfterTheWindowExpiredOpensANewOne) {
    attempt(kWrong);
    clock.advance(61s);
    const auto t61 = clock.now();
    EXPECT_EQ(*as<AuthOutcome::Rejected>(attempt(kWrong)), rejected(RejectReason::BadPassword));
    ASSERT_NE(window(), nullptr);
    EXPECT_EQ(window()->count, 1u);
    EXPECT_EQ(window()->start, t61);
}

TEST_F(Auth, RightPasswordClearsTheCountOfItsFingerprintOnly) {
    const auto other = client_fp(0x03);
    state.failures[base::hex_lower(other.bytes)] = {clock.now(), 4};
    for (int i = 0; i < 4; ++i)
        attempt(kWrong);
    ASSERT_NE(as<AuthOutcome::NeedsPrompt>(attempt(kPassword)), nullptr);
    EXPECT_EQ(window(), nullptr);
    EXPECT_EQ(state.failures.at(base::hex_lower(other.bytes)).count, 4u);
    attempt(kWrong);
    EXPECT_EQ(window()->count, 1u);
}

TEST_F(Auth, HellosWithoutPasswordAreNeverCountedNorRateLimited) {
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(*as<AuthOutcome::Rejected>(attempt(std::nullopt)),
                  rejected(RejectReason::BadPassword));
    EXPECT_EQ(window(), nullptr);
    state.failures[base::hex_lower(fp.bytes)] = {clock.now(), 4};
    attempt(std::nullopt);
    EXPECT_EQ(window()->count, 4u);
}

TEST_F(Auth, UnverifiableSessionHashCountsAsAWrongPassword) {
    state.session_hash = "not a phc text";
    EXPECT_EQ(*as<AuthOutcome::Rejected>(attempt(kPassword)), rejected(RejectReason::BadPassword));
    ASSERT_NE(window(), nullptr);
    EXPECT_EQ(window()->count, 1u);
}

TEST_F(Auth, UnreadableRecordFallsBackToThePasswordPath) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "trust.db").c_str(), &db), SQLITE_OK);
    const std::string sql =
        "INSERT INTO trust VALUES ('" + base::hex_lower(fp.bytes) + "', 'not json')";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_EQ(*as<AuthOutcome::Rejected>(attempt(std::nullopt)),
              rejected(RejectReason::BadPassword));
}

TEST_F(Auth, FailedPinReportsTheStoreErrorAndKeepsTheFailures) {
    state.failures[base::hex_lower(fp.bytes)] = {clock.now(), 2};
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "trust.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE trust", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    auto out = pin_trusted(state, *store, fp, "laptop");
    ASSERT_NE(as<AuthOutcome::Failed>(out), nullptr);
    EXPECT_EQ(as<AuthOutcome::Failed>(out)->error.display(), "insert into trust store");
    EXPECT_EQ(window()->count, 2u);
}

} // namespace
} // namespace tarno::core
