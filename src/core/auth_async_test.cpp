// The decision with the password checked off the runtime's workers, under real concurrency.
#include "core/auth_async.hpp"

#include "base/runtime.hpp"
#include "base/text_forms.hpp"
#include "core/password.hpp"
#include "core/test_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace tarno::core {
namespace {

using protocol::AuthMessage;
using protocol::CertFingerprint;
using protocol::RejectReason;

constexpr char kPassword[] = "482913";

CertFingerprint client_fp(std::uint8_t a, std::uint8_t b = 0) {
    CertFingerprint f;
    f.bytes.fill(0x5a);
    f.bytes[0] = a;
    f.bytes[1] = b;
    return f;
}

class AuthOffWorkers : public ::testing::Test {
protected:
    void SetUp() override {
        Fingerprint host{};
        host.fill(0x42);
        auth.lock_ignoring_poison()->session_hash = *hash_password(kPassword, host);
        store = *open_trust_store(dir.path());
        rt = *base::Runtime::multi_thread(4);
    }

    // `fingerprints[i]` tries `passwords[i]`, all at once; the outcomes in the same order.
    std::vector<AuthOutcome> all_at_once(const std::vector<CertFingerprint>& fingerprints,
                                         const std::vector<std::string>& passwords) {
        std::vector<base::JoinHandle<base::Result<AuthOutcome>>> tries;
        for (std::size_t i = 0; i < fingerprints.size(); ++i) {
            AuthMessage hello{AuthMessage::ClientHello{fingerprints[i], "laptop", passwords[i]}};
            tries.push_back(rt->spawn(authenticate_off_workers(auth, std::move(hello),
                                                               fingerprints[i], *store, verifier)));
        }
        std::vector<AuthOutcome> outcomes;
        for (auto& t : tries) {
            auto joined = t.blocking_join();
            EXPECT_TRUE(joined && joined.value().ok());
            outcomes.push_back(std::move(*joined.value()));
        }
        return outcomes;
    }

    static std::map<std::string, int> tally(const std::vector<AuthOutcome>& outcomes) {
        std::map<std::string, int> n;
        for (auto& o : outcomes) {
            if (auto* r = std::get_if<AuthOutcome::Rejected>(&o.value))
                ++n[std::string(protocol::debug_name(r->reason))];
            else if (std::holds_alternative<AuthOutcome::NeedsPrompt>(o.value))
                ++n["NeedsPrompt"];
        }
        return n;
    }

    TempDir dir;
    TrustStorePtr store;
    base::PoisonMutex<AuthState> auth;
    PasswordVerifier verifier;
    std::unique_ptr<base::Runtime> rt;
};

// However the tries interleave, no more wrong passwords are verified than the windows allow.
TEST_F(AuthOffWorkers, ParallelTriesNeverGetPastTheWindows) {
    const std::vector<std::string> wrong(20, "000000");
    const auto same = std::vector<CertFingerprint>(20, client_fp(1));
    EXPECT_EQ(tally(all_at_once(same, wrong)),
              (std::map<std::string, int>{{"BadPassword", 5}, {"RateLimited", 15}}));

    std::vector<CertFingerprint> fresh;
    for (std::uint8_t i = 0; i < kHostMaxWrongPasswords + 10; ++i)
        fresh.push_back(client_fp(2, i));
    EXPECT_EQ(tally(all_at_once(fresh, std::vector<std::string>(fresh.size(), "000000"))),
              (std::map<std::string, int>{{"BadPassword", kHostMaxWrongPasswords - 5},
                                          {"RateLimited", 15}}));
    auto state = auth.lock_ignoring_poison();
    EXPECT_EQ(state->host_failures->count, kHostMaxWrongPasswords);
    EXPECT_EQ(state->pending.total, 0u);
    EXPECT_TRUE(state->pending.per_client.empty());
}

TEST_F(AuthOffWorkers, RightPasswordAmongWrongOnesOfTheSameClient) {
    std::vector<std::string> passwords(4, "000000");
    passwords.push_back(kPassword);
    auto outcomes = all_at_once(std::vector<CertFingerprint>(5, client_fp(3)), passwords);
    // Four wrong ones cannot fill the window: the right one is checked whatever the order.
    EXPECT_NE(std::get_if<AuthOutcome::NeedsPrompt>(&outcomes.back().value), nullptr);
    EXPECT_EQ(tally(outcomes),
              (std::map<std::string, int>{{"BadPassword", 4}, {"NeedsPrompt", 1}}));
}

TEST_F(AuthOffWorkers, PoisonedLockIsAnError) {
    try {
        auto guard = auth.lock_ignoring_poison();
        throw 1;
    } catch (int) {
    }
    AuthMessage hello{AuthMessage::ClientHello{client_fp(4), "laptop", std::string(kPassword)}};
    auto joined = rt->block_on(
        authenticate_off_workers(auth, std::move(hello), client_fp(4), *store, verifier));
    ASSERT_TRUE(joined);
    EXPECT_FALSE(joined.value().ok());
}

} // namespace
} // namespace tarno::core
