// Key documents the host must accept or reject, run through identity_from_pem so the
// error texts are checked as callers see them.

#include "core/identity.hpp"
#include "core/pem.hpp"
#include "protocol/base64.hpp"

#include <gtest/gtest.h>

namespace tarno::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// The example key pair of RFC 8410.
constexpr std::string_view kSeed =
    "d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842";
constexpr std::string_view kPub =
    "19bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1";
constexpr std::string_view kOtherPub =
    "19bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e2";

// RFC 8410's version 2 example: attributes, then the public key tagged [1] IMPLICIT.
constexpr std::string_view kRfcV2Pem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MHICAQEwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC\n"
    "oB8wHQYKKoZIhvcNAQkJFDEPDA1DdXJkbGUgQ2hhaXJzgSEAGb9ECWmEzf6FQbrB\n"
    "Z9w7lshQhqowtrbLDFw4rXAxZuE=\n"
    "-----END PRIVATE KEY-----\n";

constexpr std::string_view kCertPem =
    "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n";

std::string key_pem(const std::string& der_hex) {
    return der_to_pem("PRIVATE KEY", hex(der_hex));
}

TEST(Pkcs8, AcceptedAndRejectedKeyDocuments) {
    const std::string seed(kSeed), pub(kPub), other(kOtherPub);
    const struct {
        const char* what;
        std::string pem;
        std::string error; // empty: loads, with kPub as the public key
    } cases[] = {
        {"version 1", key_pem("302e020100300506032b657004220420" + seed), ""},
        {"version 2, implicit [1]",
         key_pem("3051020101300506032b657004220420" + seed + "812100" + pub), ""},
        {"version 2, explicit [1]",
         key_pem("3053020101300506032b657004220420" + seed + "a123032100" + pub), ""},
        {"version 2 without public key", key_pem("302e020101300506032b657004220420" + seed), ""},
        {"version 2 with attributes", std::string(kRfcV2Pem), ""},
        {"version 2, other public key",
         key_pem("3051020101300506032b657004220420" + seed + "812100" + other),
         "public key does not match private key"},
        {"version 1 carrying a public key",
         key_pem("3051020100300506032b657004220420" + seed + "812100" + pub), "invalid encoding"},
        {"X25519, version 1", key_pem("302e020100300506032b656e04220420" + seed),
         "wrong algorithm"},
        {"X25519, version 2", key_pem("302e020101300506032b656e04220420" + seed),
         "wrong algorithm"},
        {"algorithm parameters", key_pem("3030020101300706032b6570050004220420" + seed),
         "invalid encoding"},
        {"version 3", key_pem("302e020102300506032b657004220420" + seed), "unsupported version"},
        {"31-byte seed", key_pem("302d020101300506032b65700421041f" + seed.substr(2)),
         "invalid encoding"},
        {"unused bits in the public key",
         key_pem("3051020101300506032b657004220420" + seed + "812101" + pub), "invalid encoding"},
        {"trailing byte", key_pem("302e020100300506032b657004220420" + seed + "00"),
         "invalid encoding"},
        {"truncated", key_pem("302e020100300506032b657004220420" + seed.substr(2)),
         "invalid encoding"},
        {"not DER at all", key_pem("00"), "invalid encoding"},
        {"empty body", "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n",
         "invalid encoding"},
    };
    for (const auto& c : cases) {
        auto id = identity_from_pem(kCertPem, c.pem);
        if (c.error.empty()) {
            ASSERT_TRUE(id.ok()) << c.what << ": " << id.error().full();
            EXPECT_EQ(Bytes(id->public_key.begin(), id->public_key.end()), hex(kPub)) << c.what;
            EXPECT_EQ(id->key_pem, c.pem) << c.what;
        } else {
            ASSERT_FALSE(id.ok()) << c.what;
            EXPECT_EQ(id.error().chain(),
                      std::vector<std::string>{"load ed25519 key to derive pubkey: " + c.error})
                << c.what;
        }
    }
}

TEST(Pkcs8, VersionTwoKeySignsLikeRfc8032) {
    // RFC 8032, section 7.1, test 1: the empty message.
    const std::string seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
    const std::string pub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
    auto id = identity_from_pem(
        kCertPem, key_pem("3051020101300506032b657004220420" + seed + "812100" + pub));
    ASSERT_TRUE(id.ok()) << id.error().full();
    auto sig = sign_challenge(*id, {});
    ASSERT_TRUE(sig.ok()) << sig.error().full();
    EXPECT_EQ(Bytes(sig->begin(), sig->end()),
              hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                  "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
}

} // namespace
} // namespace tarno::core
