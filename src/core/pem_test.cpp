#include "core/pem.hpp"

#include "protocol/base64.hpp"

#include <gtest/gtest.h>

namespace tarno::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Base64, RoundTripsEveryTailLength) {
    Bytes bytes;
    for (int n = 0; n < 8; ++n) {
        auto padded = protocol::base64_decode(protocol::base64_encode(bytes));
        auto unpadded = protocol::base64_decode_unpadded(protocol::base64_encode_unpadded(bytes));
        ASSERT_TRUE(padded.ok() && unpadded.ok()) << n;
        EXPECT_EQ(*padded, bytes);
        EXPECT_EQ(*unpadded, bytes);
        bytes.push_back(static_cast<std::uint8_t>(0xF9 - 37 * n));
    }
    EXPECT_EQ(protocol::base64_encode(Bytes{0xFB, 0xFF}), "+/8=");
    EXPECT_EQ(protocol::base64_encode_unpadded(Bytes{0xFB, 0xFF}), "+/8");
}

TEST(Base64, RejectsNonCanonicalText) {
    for (std::string_view bad :
         {"A", "AA", "AA=", "A===", "AB==", "AAB=", "AA=A", "AA==AA==", "A A=", "-_8=", "AAAA\n"}) {
        EXPECT_FALSE(protocol::base64_decode(bad).ok()) << bad;
    }
    for (std::string_view bad : {"A", "AB", "AAB", "AA==", "A.A"}) {
        EXPECT_FALSE(protocol::base64_decode_unpadded(bad).ok()) << bad;
    }
}

TEST(Pem, BodyDecodingRules) {
    const struct {
        std::string_view pem;
        std::optional<Bytes> der; // none: a decoding error
    } cases[] = {
        {"-----BEGIN X-----\r\nAAEC\r\nAw==\r\n-----END X-----\r\n", Bytes{0, 1, 2, 3}},
        {"-----BEGIN X-----\nAAEC\nAw==\n-----END X-----\n", Bytes{0, 1, 2, 3}},
        {"-----BEGIN X-----\nAAEC\n-----END X-----", Bytes{0, 1, 2}},
        {"  AAEC \n", Bytes{0, 1, 2}}, // white space at the ends is trimmed
        {"-----BEGIN A-----\nAAEC\n-----END A-----\n-----BEGIN B-----\nAwQF\n-----END B-----\n",
         Bytes{0, 1, 2, 3, 4, 5}}, // blocks run together
        {"-----BEGIN X-----\n-----END X-----\n", Bytes{}},
        {"", Bytes{}},
        {"-----BEGIN X-----\nAA EC\n-----END X-----\n", std::nullopt},
        {"-----BEGIN X-----\nAAE\rC\n-----END X-----\n", std::nullopt},
        {"-----BEGIN X-----\nAw==\nAAEC\n-----END X-----\n", std::nullopt},
        {"-----BEGIN X-----\nAB==\n-----END X-----\n", std::nullopt},
        {"garbage", std::nullopt},
    };
    for (const auto& c : cases) {
        auto der = pem_to_der(c.pem);
        if (c.der) {
            ASSERT_TRUE(der.ok()) << c.pem << ": " << der.error().full();
            EXPECT_EQ(*der, *c.der) << c.pem;
        } else {
            ASSERT_FALSE(der.ok()) << c.pem;
            EXPECT_EQ(der.error().chain().size(), 1u) << "the decoder's error, no context phrase";
        }
    }
}

TEST(Pem, WritesCrLfLinesOf64) {
    const Bytes der(97, 0xAB); // 132 base64 characters: lines of 64, 64 and 4
    const std::string pem = der_to_pem("CERTIFICATE", der);
    const std::string body = protocol::base64_encode(der);
    EXPECT_EQ(pem, "-----BEGIN CERTIFICATE-----\r\n" + body.substr(0, 64) + "\r\n" +
                       body.substr(64, 64) + "\r\n" + body.substr(128) +
                       "\r\n-----END CERTIFICATE-----\r\n");
    EXPECT_EQ(*pem_to_der(pem), der);
}

} // namespace
} // namespace tarno::core
