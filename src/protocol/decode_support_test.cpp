#include "protocol/decode_support.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "protocol/test_support.hpp"

#include "protocol/json_reader.hpp"

namespace tarno::protocol {
namespace {

using test::error_of;
using test::tree;

struct UnsignedCase {
    std::string json;
    std::uint64_t max;
    std::string expecting;
    std::string result; // "ok" or the error
};
std::ostream& operator<<(std::ostream& os, const UnsignedCase& c) {
    return os << c.json << " " << c.expecting;
}

class UnsignedLimits : public testing::TestWithParam<UnsignedCase> {};
TEST_P(UnsignedLimits, Checked) {
    const auto& c = GetParam();
    EXPECT_EQ(error_of(content_unsigned(tree(c.json), c.max, c.expecting)), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, UnsignedLimits,
    testing::Values(
        UnsignedCase{"0", 255, "u8", "ok"}, UnsignedCase{"255", 255, "u8", "ok"},
        UnsignedCase{"256", 255, "u8", "invalid value: integer `256`, expected u8"},
        UnsignedCase{"65535", 65535, "u16", "ok"},
        UnsignedCase{"65536", 65535, "u16", "invalid value: integer `65536`, expected u16"},
        UnsignedCase{"-1", 65535, "u16", "invalid value: integer `-1`, expected u16"},
        UnsignedCase{"4294967295", 4294967295, "u32", "ok"},
        UnsignedCase{"4294967296", 4294967295, "u32",
                     "invalid value: integer `4294967296`, expected u32"},
        UnsignedCase{"-1", 4294967295, "u32", "invalid value: integer `-1`, expected u32"},
        UnsignedCase{"1.0", 4294967295, "u32", "invalid type: floating point `1.0`, expected u32"},
        UnsignedCase{"1e3", 4294967295, "u32",
                     "invalid type: floating point `1000.0`, expected u32"},
        UnsignedCase{"-0", 4294967295, "u32", "invalid type: floating point `-0.0`, expected u32"},
        UnsignedCase{"\"5\"", 4294967295, "u32", "invalid type: string \"5\", expected u32"},
        UnsignedCase{"null", 4294967295, "u32", "invalid type: null, expected u32"},
        UnsignedCase{"true", 4294967295, "u32", "invalid type: boolean `true`, expected u32"},
        UnsignedCase{"[]", 4294967295, "u32", "invalid type: sequence, expected u32"},
        UnsignedCase{"{}", 4294967295, "u32", "invalid type: map, expected u32"},
        UnsignedCase{"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), "u64",
                     "ok"},
        // Integers beyond 64 bits are out of range, whatever their sign.
        UnsignedCase{"18446744073709551616", std::numeric_limits<std::uint64_t>::max(), "u64",
                     "invalid value: integer `18446744073709551616`, expected u64"},
        UnsignedCase{"123456789012345678901234567890", 4294967295, "u32",
                     "invalid value: integer `123456789012345678901234567890`, expected u32"},
        UnsignedCase{"-9223372036854775809", std::numeric_limits<std::uint64_t>::max(), "u64",
                     "invalid value: integer `-9223372036854775809`, expected u64"},
        UnsignedCase{"-99999999999999999999", 255, "u8",
                     "invalid value: integer `-99999999999999999999`, expected u8"}));

struct FloatCase {
    std::string json;
    float value;
};
class F32Conversion : public testing::TestWithParam<FloatCase> {};
TEST_P(F32Conversion, Rounded) {
    auto r = content_f32(tree(GetParam().json));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r.value(), GetParam().value);
    EXPECT_EQ(std::signbit(r.value()), std::signbit(GetParam().value));
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, F32Conversion,
    testing::Values(FloatCase{"1", 1.0f}, FloatCase{"0", 0.0f}, FloatCase{"-1.6", -1.6f},
                    FloatCase{"0.1", 0.1f}, FloatCase{"0.5", 0.5f}, FloatCase{"-0", -0.0f},
                    FloatCase{"16777217", 16777216.0f},
                    FloatCase{"1e39", std::numeric_limits<float>::infinity()},
                    FloatCase{"123456789012345678901234567890", 1.2345679e29f},
                    FloatCase{"-1e39", -std::numeric_limits<float>::infinity()},
                    FloatCase{"3.4028235e38", std::numeric_limits<float>::max()},
                    FloatCase{"3.4028235677973366e38", std::numeric_limits<float>::infinity()},
                    FloatCase{"1e-50", 0.0f},
                    FloatCase{"18446744073709551616", 18446744073709551616.0f}));

TEST(F32Conversion, RefusesNonNumbers) {
    EXPECT_EQ(error_of(content_f32(tree("\"1\""))), "invalid type: string \"1\", expected f32");
    EXPECT_EQ(error_of(content_f32(tree("null"))), "invalid type: null, expected f32");
}

TEST(ContentStruct, OptionalAndUnit) {
    const std::array<std::string_view, 2> names{"a", "b"};
    int seen = 0;
    auto count = [&](std::size_t, const JsonValue&) -> DStatus {
        ++seen;
        return ok_status();
    };
    EXPECT_EQ(error_of(content_struct(tree("{\"a\":1}"), "struct S", "struct S with 2 elements",
                                      names, 0b10, count)),
              "ok");
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(error_of(content_struct(tree("{\"b\":1}"), "struct S", "struct S with 2 elements",
                                      names, 0b10, count)),
              "missing field `a`");
    EXPECT_EQ(error_of(content_struct(tree("[1]"), "struct S", "struct S with 2 elements", names,
                                      0b10, count)),
              "invalid length 1, expected struct S with 2 elements");
    EXPECT_EQ(error_of(content_struct(tree("true"), "struct S", "struct S with 2 elements", names,
                                      0, count)),
              "invalid type: boolean `true`, expected struct S");
    EXPECT_EQ(error_of(content_unit_variant(tree("{\"x\":1}"))), "ok");
    EXPECT_EQ(error_of(content_unit_variant(tree("[]"))), "ok");
    EXPECT_EQ(error_of(content_unit_variant(tree("[1,2]"))),
              "invalid length 2, expected 0 elements in sequence");
}

} // namespace
} // namespace tarno::protocol
