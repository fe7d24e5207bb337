#include "transport/dtls_certificate.hpp"

#include <gtest/gtest.h>

namespace tarno::transport {
namespace {

const std::vector<std::uint8_t> kDer = {'a', 'b', 'c'};
// SHA-256 and SHA-1 of "abc".
const std::vector<std::uint8_t> kSha256 = {
    0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
    0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
const std::vector<std::uint8_t> kSha1 = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81,
                                         0x6a, 0xba, 0x3e, 0x25, 0x71, 0x78, 0x50,
                                         0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};

struct Case {
    std::string name;
    std::vector<OfferedFingerprint> offered;
    std::string error; // empty: accepted
};

TEST(VerifiedFingerprint, EveryOfferedFingerprintMustMatch) {
    const std::string mismatch = "client certificate does not match the offer fingerprint";
    const std::vector<Case> cases = {
        {"sha-256", {{"sha-256", kSha256}}, ""},
        {"sha-1", {{"sha-1", kSha1}}, ""},
        {"both", {{"sha-1", kSha1}, {"sha-256", kSha256}}, ""},
        {"none", {}, "offer names no certificate fingerprint"},
        {"other_digest", {{"sha-256", kSha1}}, mismatch},
        {"one_of_two_wrong", {{"sha-256", kSha256}, {"sha-1", kSha256}}, mismatch},
        {"unknown_algorithm", {{"md-77", kSha256}}, mismatch},
        {"unreadable", {{"sha-256", kSha256}, {"unreadable", {}}}, mismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto verified = verified_fingerprint(kDer, c.offered);
        if (c.error.empty()) {
            ASSERT_TRUE(verified.ok()) << verified.error().display();
            // The fingerprint the session engine sees is always the SHA-256 one.
            EXPECT_EQ(std::vector<std::uint8_t>(verified->bytes.begin(), verified->bytes.end()),
                      kSha256);
        } else {
            ASSERT_FALSE(verified.ok());
            EXPECT_EQ(verified.error().display(), c.error);
        }
    }
}

} // namespace
} // namespace tarno::transport
