#include "protocol/types.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "protocol/debug_text.hpp"
#include "protocol/decode_support.hpp"
#include "protocol/value_codec.hpp"

namespace tarno::protocol {
namespace {

JsonValue tree(std::string_view text) {
    JsonReader r(text);
    auto v = r.parse_any();
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? v.value() : JsonValue{};
}

template <class T> std::string error_of(const DResult<T>& r) { return r.ok() ? "ok" : r.error().display(); }

TEST(DebugForms, ValueTypes) {
    CertFingerprint fp;
    for (std::size_t k = 0; k < 32; ++k) fp.bytes[k] = static_cast<std::uint8_t>(k + 1);
    EXPECT_EQ(debug_form(fp),
              "CertFingerprint([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, "
              "24, 25, 26, 27, 28, 29, 30, 31, 32])");
    EXPECT_EQ(debug_form(HostId{42}), "HostId(42)");
    EXPECT_EQ(debug_form(SessionId{"abc"}), "SessionId(\"abc\")");
    EXPECT_EQ(debug_form(SessionId{"a\"b\\c\n"}), "SessionId(\"a\\\"b\\\\c\\n\")");
    EXPECT_EQ(debug_form(ProtocolVersion{1, 0}), "ProtocolVersion { major: 1, minor: 0 }");
    EXPECT_EQ(debug_form(Permissions{true, true, true, true, true, false}),
              "Permissions { view: true, control: true, clipboard: true, files: true, audio: true, unattended: false }");
}

TEST(DebugForms, QuotedText) {
    EXPECT_EQ(debug_quoted(""), "\"\"");
    EXPECT_EQ(debug_quoted("it's"), "\"it's\"");
    EXPECT_EQ(debug_quoted(std::string("\t\r\0", 3)), "\"\\t\\r\\0\"");
    EXPECT_EQ(debug_quoted("\x01\x7f"), "\"\\u{1}\\u{7f}\"");
    EXPECT_EQ(debug_quoted("\xc3\xa9"), "\"\xc3\xa9\"");
    EXPECT_EQ(debug_quoted("\xe2\x80\x8b"), "\"\\u{200b}\"");
    EXPECT_EQ(debug_quoted("\xff"), "\"\\u{fffd}\"");
}

struct UnsignedCase {
    std::string json;
    std::uint64_t max;
    std::string expecting;
    std::string result; // "ok" or the error
};
std::ostream& operator<<(std::ostream& os, const UnsignedCase& c) { return os << c.json << " " << c.expecting; }

class UnsignedLimits : public testing::TestWithParam<UnsignedCase> {};
TEST_P(UnsignedLimits, Checked) {
    const auto& c = GetParam();
    EXPECT_EQ(error_of(content_unsigned(tree(c.json), c.max, c.expecting)), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, UnsignedLimits,
    testing::Values(UnsignedCase{"0", 255, "u8", "ok"}, UnsignedCase{"255", 255, "u8", "ok"},
                    UnsignedCase{"256", 255, "u8", "invalid value: integer `256`, expected u8"},
                    UnsignedCase{"65535", 65535, "u16", "ok"},
                    UnsignedCase{"65536", 65535, "u16", "invalid value: integer `65536`, expected u16"},
                    UnsignedCase{"-1", 65535, "u16", "invalid value: integer `-1`, expected u16"},
                    UnsignedCase{"4294967295", 4294967295, "u32", "ok"},
                    UnsignedCase{"4294967296", 4294967295, "u32", "invalid value: integer `4294967296`, expected u32"},
                    UnsignedCase{"-1", 4294967295, "u32", "invalid value: integer `-1`, expected u32"},
                    UnsignedCase{"1.0", 4294967295, "u32", "invalid type: floating point `1.0`, expected u32"},
                    UnsignedCase{"1e3", 4294967295, "u32", "invalid type: floating point `1000.0`, expected u32"},
                    UnsignedCase{"-0", 4294967295, "u32", "invalid type: floating point `-0.0`, expected u32"},
                    UnsignedCase{"\"5\"", 4294967295, "u32", "invalid type: string \"5\", expected u32"},
                    UnsignedCase{"null", 4294967295, "u32", "invalid type: null, expected u32"},
                    UnsignedCase{"true", 4294967295, "u32", "invalid type: boolean `true`, expected u32"},
                    UnsignedCase{"[]", 4294967295, "u32", "invalid type: sequence, expected u32"},
                    UnsignedCase{"{}", 4294967295, "u32", "invalid type: map, expected u32"},
                    UnsignedCase{"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), "u64", "ok"},
                    UnsignedCase{"18446744073709551616", std::numeric_limits<std::uint64_t>::max(), "u64",
                                 "invalid type: floating point `1.8446744073709552e19`, expected u64"}));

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
    testing::Values(FloatCase{"1", 1.0f}, FloatCase{"0", 0.0f}, FloatCase{"-1.6", -1.6f}, FloatCase{"0.1", 0.1f},
                    FloatCase{"0.5", 0.5f}, FloatCase{"-0", -0.0f}, FloatCase{"16777217", 16777216.0f},
                    FloatCase{"1e39", std::numeric_limits<float>::infinity()},
                    FloatCase{"-1e39", -std::numeric_limits<float>::infinity()},
                    FloatCase{"3.4028235e38", std::numeric_limits<float>::max()},
                    FloatCase{"3.4028235677973366e38", std::numeric_limits<float>::infinity()},
                    FloatCase{"1e-50", 0.0f}, FloatCase{"18446744073709551616", 18446744073709551616.0f}));

TEST(F32Conversion, RefusesNonNumbers) {
    EXPECT_EQ(error_of(content_f32(tree("\"1\""))), "invalid type: string \"1\", expected f32");
    EXPECT_EQ(error_of(content_f32(tree("null"))), "invalid type: null, expected f32");
}

struct FingerprintCase {
    std::string json;
    std::string result;
};
class FingerprintDecode : public testing::TestWithParam<FingerprintCase> {};
TEST_P(FingerprintDecode, Checked) {
    EXPECT_EQ(error_of(content_fingerprint(tree(GetParam().json))), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    Values, FingerprintDecode,
    testing::Values(FingerprintCase{"\"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\"", "ok"},
                    FingerprintCase{"\"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA\"", "Invalid padding"},
                    FingerprintCase{"\"" + std::string(64, 'a') + "\"", "expected 32 bytes"},
                    FingerprintCase{"\"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e\"", "expected 32 bytes"}, // 30
                    FingerprintCase{"\"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw==\"", "expected 32 bytes"}, // 31
                    FingerprintCase{"\"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAh\"", "expected 32 bytes"}, // 33
                    FingerprintCase{"\"AQID*AUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\"", "Invalid symbol 42, offset 4."},
                    FingerprintCase{"5", "invalid type: integer `5`, expected a string"}));

TEST(FingerprintDecode, Value) {
    auto r = content_fingerprint(tree("\"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\""));
    ASSERT_TRUE(r.ok());
    for (std::size_t k = 0; k < 32; ++k) EXPECT_EQ(r.value().bytes[k], k + 1);
}

struct StructCase {
    std::string json;
    std::string result;
};
class VersionDecode : public testing::TestWithParam<StructCase> {};
TEST_P(VersionDecode, Checked) { EXPECT_EQ(error_of(content_version(tree(GetParam().json))), GetParam().result); }

INSTANTIATE_TEST_SUITE_P(
    Values, VersionDecode,
    testing::Values(StructCase{"{\"major\":1,\"minor\":0}", "ok"}, StructCase{"{\"minor\":0,\"major\":1,\"x\":[1]}", "ok"},
                    StructCase{"[1,0]", "ok"}, StructCase{"{\"major\":1}", "missing field `minor`"},
                    StructCase{"{\"major\":1,\"major\":2,\"minor\":0}", "duplicate field `major`"},
                    StructCase{"[1]", "invalid length 1, expected struct ProtocolVersion with 2 elements"},
                    StructCase{"[]", "invalid length 0, expected struct ProtocolVersion with 2 elements"},
                    StructCase{"[1,2,3]", "invalid length 3, expected 2 elements in sequence"},
                    StructCase{"{\"major\":65536,\"minor\":0}", "invalid value: integer `65536`, expected u16"},
                    StructCase{"\"1.0\"", "invalid type: string \"1.0\", expected struct ProtocolVersion"}));

TEST(VersionDecode, Value) {
    auto r = content_version(tree("[1,2]"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), (ProtocolVersion{1, 2}));
}

class PermissionsDecode : public testing::TestWithParam<StructCase> {};
TEST_P(PermissionsDecode, Checked) {
    EXPECT_EQ(error_of(content_permissions(tree(GetParam().json))), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    Values, PermissionsDecode,
    testing::Values(
        StructCase{"{\"view\":true,\"control\":true,\"clipboard\":true,\"files\":true,\"audio\":true,\"unattended\":false}",
                   "ok"},
        StructCase{"[true,false,true,false,true,false]", "ok"},
        StructCase{"[true,false,true,false,true]", "invalid length 5, expected struct Permissions with 6 elements"},
        StructCase{"[true,false,true,false,true,false,true]", "invalid length 7, expected 6 elements in sequence"},
        StructCase{"{\"view\":true}", "missing field `control`"},
        StructCase{"{\"view\":1}", "invalid type: integer `1`, expected a boolean"}));

TEST(PermissionsDecode, Value) {
    auto r = content_permissions(tree("[true,false,true,false,true,false]"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), (Permissions{true, false, true, false, true, false}));
}

} // namespace
} // namespace tarno::protocol
