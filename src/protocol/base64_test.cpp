#include "protocol/base64.hpp"

#include <gtest/gtest.h>

namespace tarno::protocol {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

struct RoundTrip {
    std::string plain;
    std::string encoded;
};

class Base64RoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(Base64RoundTrip, EncodesAndDecodes) {
    const auto& c = GetParam();
    EXPECT_EQ(base64_encode(bytes_of(c.plain)), c.encoded);
    auto back = base64_decode(c.encoded);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, bytes_of(c.plain));
}

INSTANTIATE_TEST_SUITE_P(
    Rfc4648, Base64RoundTrip,
    testing::Values(RoundTrip{"", ""}, RoundTrip{"f", "Zg=="}, RoundTrip{"fo", "Zm8="},
                    RoundTrip{"foo", "Zm9v"}, RoundTrip{"foob", "Zm9vYg=="},
                    RoundTrip{"fooba", "Zm9vYmE="}, RoundTrip{"foobar", "Zm9vYmFy"},
                    RoundTrip{"\xff\xfe\xfd", "//79"}, RoundTrip{"\xfb\xff", "+/8="}));

struct Bad {
    std::string text;
    std::string error;
};

class Base64Errors : public testing::TestWithParam<Bad> {};

TEST_P(Base64Errors, Refused) {
    auto r = base64_decode(GetParam().text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Base64Errors,
    testing::Values(
        Bad{"Zm9v!A==", "Invalid symbol 33, offset 4."},
        Bad{"Zm=v", "Invalid symbol 61, offset 2."}, // "=" in the wrong place
        Bad{"Z===", "Invalid symbol 61, offset 1."}, // padding after one symbol
        Bad{"=AAA", "Invalid symbol 61, offset 0."},
        Bad{"Zg==Zg==", "Invalid symbol 61, offset 2."},   // padding inside the data
        Bad{"Zm9vYg==\n", "Invalid symbol 10, offset 8."}, // trailing line feed, length 4n+1
        Bad{"Zg=\n", "Invalid symbol 61, offset 2."}, Bad{"Z", "Invalid input length: 1"},
        Bad{"Zm9vY", "Invalid input length: 5"}, Bad{"Zm9vYmFyZ", "Invalid input length: 9"},
        Bad{"Zh==", "Invalid last symbol 104, offset 1."}, // leftover bits not zero
        Bad{"Zm9=", "Invalid last symbol 57, offset 2."}, Bad{"Zg", "Invalid padding"},
        Bad{"Zm8", "Invalid padding"}, Bad{"Zg=", "Invalid padding"},
        Bad{"Zm8==", "Invalid symbol 61, offset 3."}, Bad{"Zg===", "Invalid symbol 61, offset 2."},
        Bad{"Zm9vYg=", "Invalid padding"}));

TEST(Base64, FingerprintSizes) {
    std::vector<std::uint8_t> b32(32, 0xab), b64(64, 0x01);
    auto fp = base64_encode(b32);
    EXPECT_EQ(fp.size(), 44u);
    EXPECT_EQ(fp.back(), '=');
    EXPECT_NE(fp[42], '=');
    auto sig = base64_encode(b64);
    EXPECT_EQ(sig.size(), 88u);
    EXPECT_EQ(sig.substr(86), "==");
}

} // namespace
} // namespace tarno::protocol
