#include "core/password.hpp"

#include <array>
#include <gtest/gtest.h>
#include <set>

namespace tarno::core {
namespace {

Fingerprint counting_fingerprint() {
    Fingerprint fp{};
    for (size_t i = 0; i < fp.size(); ++i)
        fp[i] = static_cast<std::uint8_t>(i);
    return fp;
}

// Computed once with libargon2's own encoder: argon2id_hash_encoded(2, 19456, 1, "123456",
// salt 00..0f, 32 bytes).
constexpr std::string_view kPinned = "$argon2id$v=19$m=19456,t=2,p=1$AAECAwQFBgcICQoLDA0ODw$"
                                     "yPpEOKmjoNj6RUe/+QKR3I63d3CpkoRVFSvrqKs4FNs";

// The Argon2 reference implementation's published vectors for "password" / "somesalt".
constexpr std::string_view kArgon2iV16 =
    "$argon2i$v=16$m=65536,t=2,p=1$c29tZXNhbHQ$9sTbSlTio3Biev89thdrlKKiCaYsjjYVJxGAL3swxpQ";
constexpr std::string_view kArgon2iV19 =
    "$argon2i$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$wWKIMhR9lyDFvRz9YTZweHKfbftvj+qf+YFY4NeBbtA";

TEST(Password, SixDigitsKeepingLeadingZeros) {
    std::array<int, 10> first_digit{};
    std::set<std::string> seen;
    constexpr int kDraws = 10'000;
    for (int i = 0; i < kDraws; ++i) {
        const std::string pw = generate_password();
        ASSERT_EQ(pw.size(), 6u) << pw;
        ASSERT_TRUE(std::all_of(pw.begin(), pw.end(), [](char c) { return c >= '0' && c <= '9'; }))
            << pw;
        ++first_digit[pw[0] - '0'];
        seen.insert(pw);
    }
    // About 1000 each (standard deviation 30); a stuck or skewed source lands far outside.
    for (int count : first_digit)
        EXPECT_TRUE(count > 800 && count < 1200) << count;
    EXPECT_GT(seen.size(), 9'900u);
}

TEST(Password, DrawIsUnbiased) {
    // Words from 4294000000 up would favour the low passwords; they are drawn again.
    const struct {
        std::vector<std::uint32_t> words;
        const char* password;
    } cases[] = {
        {{0}, "000000"},
        {{999'999}, "999999"},
        {{1'000'000}, "000000"},
        {{4'293'999'999u}, "999999"},
        {{4'294'000'000u, 7}, "000007"},
        {{0xFFFF'FFFFu, 4'294'967'000u, 42'000'042}, "000042"},
    };
    for (const auto& c : cases) {
        size_t next = 0;
        const std::string pw = detail::password_from_words([&] { return c.words.at(next++); });
        EXPECT_EQ(pw, c.password);
        EXPECT_EQ(next, c.words.size()) << "every rejected word costs one more draw";
    }
}

TEST(Password, HashIsThePinnedPhcText) {
    auto phc = hash_password("123456", counting_fingerprint());
    ASSERT_TRUE(phc.ok()) << phc.error().full();
    EXPECT_EQ(*phc, kPinned);
    EXPECT_EQ(phc->size(), 97u);

    // Only the first 16 fingerprint bytes are salt.
    Fingerprint other = counting_fingerprint();
    other[16] ^= 0xFF;
    other[31] ^= 0xFF;
    EXPECT_EQ(*hash_password("123456", other), kPinned);
    other[15] ^= 0x01;
    EXPECT_NE(*hash_password("123456", other), kPinned);
}

TEST(Password, VerifiesOnlyTheRightPassword) {
    const std::string pw = generate_password();
    auto phc = hash_password(pw, counting_fingerprint());
    ASSERT_TRUE(phc.ok());
    EXPECT_TRUE(*verify_password(pw, *phc));
    std::string other = pw;
    other[5] = other[5] == '9' ? '0' : static_cast<char>(other[5] + 1);
    for (const std::string& wrong : {other, pw + " ", std::string(), pw.substr(0, 5)}) {
        auto ok = verify_password(wrong, *phc);
        ASSERT_TRUE(ok.ok());
        EXPECT_FALSE(*ok) << "'" << wrong << "'";
    }
}

TEST(Password, VerifyTakesEverythingFromTheText) {
    const std::string v19_without_version =
        "$argon2i$m=65536,t=2,p=1$c29tZXNhbHQ$wWKIMhR9lyDFvRz9YTZweHKfbftvj+qf+YFY4NeBbtA";
    const std::string v16_without_version =
        "$argon2i$m=65536,t=2,p=1$c29tZXNhbHQ$9sTbSlTio3Biev89thdrlKKiCaYsjjYVJxGAL3swxpQ";
    const std::string pinned(kPinned);
    const auto with = [&](std::string_view from, std::string_view to) {
        std::string s = pinned;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    const struct {
        std::string phc;
        std::string_view candidate;
        bool expected;
    } cases[] = {
        {std::string(kArgon2iV16), "password", true},
        {std::string(kArgon2iV19), "password", true},
        {std::string(kArgon2iV16), "passwore", false},
        {v19_without_version, "password", true}, // no version field reads as 19
        {v16_without_version, "password", false},
        {"$argon2d$v=19$m=256,t=2,p=2$c29tZXNhbHQ$e2nJLXw4iarRKB28i678Esw3yA8cdeM+8sLUDCjrxXM",
         "password", true},
        {pinned, "123456", true},
        {with("$argon2id$", "$argon2i$"), "123456", false},
        {with("$argon2id$", "$scrypt$"), "123456", false},
        {with("v=19", "v=18"), "123456", false},
        {with("m=19456", "m=19457"), "123456", false},
        {with("m=19456", "m=019456"), "123456", false},
        {with("t=2", "t=3"), "123456", false},
        {with(",p=1", ""), "123456", false},
        {with("p=1", "p=1,x=1"), "123456", false},
        {with("p=1", "p=1,keyid=AAAA"), "123456", true}, // names a key; there is none to use
        {with("p=1", "p=1,data=AAAA"), "123456", false}, // associated data changes the hash
        {with("p=1", "p=1,data=AA.A"), "123456", false},
        {with("m=19456", "m=1"), "123456", false}, // below Argon2's minimum
        {with("AAECAwQFBgcICQoLDA0ODw", "AAECAwQFBgcICQoLDA0ODx"), "123456", false},
        {with("AAECAwQFBgcICQoLDA0ODw", "AAEC"), "123456", false},   // salt too short
        {pinned.substr(0, pinned.rfind('$')), "123456", false},      // no hash
        {pinned.substr(0, pinned.rfind('$') + 12), "123456", false}, // 8-byte hash
        {"$argon2id", "123456", false},
    };
    for (const auto& c : cases) {
        auto ok = verify_password(c.candidate, c.phc);
        ASSERT_TRUE(ok.ok()) << c.phc << ": " << ok.error().full();
        EXPECT_EQ(*ok, c.expected) << c.phc;
    }
}

TEST(Password, UnparsablePhcTextIsAnError) {
    const std::string pinned(kPinned);
    for (const std::string& bad : std::vector<std::string>{
             std::string(),
             std::string("123456"),
             pinned.substr(1), // no leading "$"
             "$",
             "$argon2id$$m=19456,t=2,p=1$AAECAwQFBgcICQoLDA0ODw$AAAAAAAAAAAAAA",
             "$Argon2id$v=19$m=19456,t=2,p=1$AAECAwQFBgcICQoLDA0ODw$AAAAAAAAAAAAAA",
             "$argon2id$v=x$m=19456,t=2,p=1$AAECAwQFBgcICQoLDA0ODw$AAAAAAAAAAAAAA",
             "$argon2id$v=19$m=1,m=2$AAECAwQFBgcICQoLDA0ODw$AAAAAAAAAAAAAA",
             "$argon2id$v=19$m=19456,=2$AAECAwQFBgcICQoLDA0ODw$AAAAAAAAAAAAAA",
             "$argon2id$v=19$m=19456,t=2,p=1$AAEC*wQFBgcICQoLDA0ODw$AAAAAAAAAAAAAA",
             pinned + "$extra",
             pinned + "$",
         }) {
        auto ok = verify_password("123456", bad);
        ASSERT_FALSE(ok.ok()) << bad;
        EXPECT_TRUE(ok.error().display().starts_with("phc parse: ")) << ok.error().display();
        EXPECT_EQ(ok.error().chain().size(), 1u);
    }
}

} // namespace
} // namespace tarno::core
