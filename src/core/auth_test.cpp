#include "core/auth.hpp"

#include "base/text_forms.hpp"
#include "core/password.hpp"
#include "core/test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <vector>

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

// Clients that make a new certificate for every try are held back by the host-wide bound;
// the pinned path never is.
TEST_F(Auth, HostWideBoundRefusesEveryPasswordAttemptUntilItsWindowExpired) {
    pinned(false);
    std::uint32_t next_client = 0;
    auto fresh = [&] {
        CertFingerprint f;
        f.bytes.fill(0x3c);
        ++next_client;
        std::memcpy(f.bytes.data() + 1, &next_client, sizeof next_client);
        return f;
    };
    auto try_fresh = [&](std::optional<std::string> password) {
        const auto f = fresh();
        return authenticate_client(state, hello(f, std::move(password)), f, *store, clock);
    };
    const auto t0 = clock.now();
    for (std::uint32_t i = 0; i < kHostMaxWrongPasswords; ++i) {
        EXPECT_EQ(*as<AuthOutcome::Rejected>(try_fresh(kWrong)),
                  rejected(RejectReason::BadPassword));
        clock.advance(1s);
    }
    ASSERT_TRUE(state.host_failures);
    EXPECT_EQ(state.host_failures->count, kHostMaxWrongPasswords);
    EXPECT_EQ(state.host_failures->start, t0);
    for (const auto& password : {std::optional<std::string>(kPassword),
                                 std::optional<std::string>(kWrong), std::optional<std::string>()})
        EXPECT_EQ(*as<AuthOutcome::Rejected>(try_fresh(password)),
                  rejected(RejectReason::RateLimited));
    ASSERT_NE(as<AuthOutcome::Accepted>(attempt(std::nullopt)), nullptr); // pinned
    EXPECT_EQ(state.host_failures->count, kHostMaxWrongPasswords);

    clock.advance(t0 + kHostFailureWindow - clock.now()); // exactly 60 s: still closed
    EXPECT_EQ(*as<AuthOutcome::Rejected>(try_fresh(kPassword)),
              rejected(RejectReason::RateLimited));
    clock.advance(1ns);
    ASSERT_NE(as<AuthOutcome::NeedsPrompt>(try_fresh(kPassword)), nullptr);
    EXPECT_EQ(*as<AuthOutcome::Rejected>(try_fresh(kWrong)), rejected(RejectReason::BadPassword));
    EXPECT_EQ(state.host_failures->count, 1u);
    EXPECT_EQ(state.host_failures->start, clock.now());
}

// Every new certificate leaves a window behind; expired ones do not pile up.
TEST_F(Auth, ExpiredWindowsOfOtherClientsAreSweptOut) {
    state.host_bound.max_wrong = 1000;
    state.session_hash = "not a phc text"; // every try wrong, without hashing
    for (std::uint8_t i = 0; i < 100; ++i) {
        const auto f = client_fp(i);
        authenticate_client(state, hello(f, kWrong), f, *store, clock);
    }
    EXPECT_EQ(state.failures.size(), 100u);
    clock.advance(61s);
    const auto newcomer = client_fp(0xee);
    authenticate_client(state, hello(newcomer, kWrong), newcomer, *store, clock);
    EXPECT_EQ(state.failures.size(), 1u);
    EXPECT_EQ(state.failures.at(base::hex_lower(newcomer.bytes)).count, 1u);
}

// Checks verified outside the lock: while those in flight could still fill a window, a
// further attempt waits for them, so no more wrong passwords are verified than counted.
TEST_F(Auth, ChecksInFlightHoldBackAttemptsThatTheyCouldDecide) {
    auto begin = [&](const CertFingerprint& f, std::optional<std::string> password) {
        return begin_authentication(state, hello(f, std::move(password)), f, *store, clock);
    };
    std::vector<PasswordCheck> checks;
    for (std::uint32_t i = 0; i < kMaxWrongPasswords; ++i) {
        auto step = begin(fp, kWrong);
        ASSERT_TRUE(std::holds_alternative<PasswordCheck>(step));
        checks.push_back(std::get<PasswordCheck>(std::move(step)));
    }
    EXPECT_TRUE(std::holds_alternative<MustWait>(begin(fp, kPassword)));
    // Without a password nothing is checked, so nothing waits; other clients go on.
    EXPECT_EQ(*as<AuthOutcome::Rejected>(std::get<AuthOutcome>(begin(fp, std::nullopt))),
              rejected(RejectReason::BadPassword));
    auto other = begin(client_fp(0x09), kWrong);
    ASSERT_TRUE(std::holds_alternative<PasswordCheck>(other));
    abandon_authentication(state, std::get<PasswordCheck>(other));

    auto woken = wait_for_pending_check(state);
    for (std::uint32_t i = 0; i + 1 < kMaxWrongPasswords; ++i)
        EXPECT_EQ(*as<AuthOutcome::Rejected>(finish_authentication(state, checks[i], false, clock)),
                  rejected(RejectReason::BadPassword));
    EXPECT_TRUE(woken.try_recv());
    EXPECT_TRUE(std::holds_alternative<MustWait>(begin(fp, kPassword)));
    abandon_authentication(state, checks.back()); // its session went away: not counted
    EXPECT_EQ(window()->count, kMaxWrongPasswords - 1);
    auto last = begin(fp, kWrong);
    ASSERT_TRUE(std::holds_alternative<PasswordCheck>(last));
    finish_authentication(state, std::get<PasswordCheck>(last), base::Error("phc parse: x"), clock);
    EXPECT_EQ(*as<AuthOutcome::Rejected>(std::get<AuthOutcome>(begin(fp, kPassword))),
              rejected(RejectReason::RateLimited));
    EXPECT_TRUE(state.pending.per_client.empty());
    EXPECT_EQ(state.pending.total, 0u);

    // The same for the host-wide bound, over many clients.
    state.host_bound.max_wrong = 3;
    state.host_failures.reset();
    std::vector<PasswordCheck> host_checks;
    for (std::uint8_t i = 0; i < 3; ++i)
        host_checks.push_back(std::get<PasswordCheck>(begin(client_fp(0x20 + i), kWrong)));
    EXPECT_TRUE(std::holds_alternative<MustWait>(begin(client_fp(0x30), kPassword)));
    EXPECT_NE(
        as<AuthOutcome::NeedsPrompt>(finish_authentication(state, host_checks[0], true, clock)),
        nullptr);
    auto admitted = begin(client_fp(0x30), kPassword);
    ASSERT_TRUE(std::holds_alternative<PasswordCheck>(admitted));
}

} // namespace
} // namespace tarno::core
