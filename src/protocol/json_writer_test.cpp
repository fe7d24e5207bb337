#include "protocol/json_writer.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "protocol/types.hpp"

namespace tarno::protocol {
namespace {

struct Escape {
    std::string text;
    std::string json;
};
class StringEscapes : public testing::TestWithParam<Escape> {};
TEST_P(StringEscapes, Written) {
    std::string out;
    write_string_value(out, GetParam().text);
    EXPECT_EQ(out, GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, StringEscapes,
    testing::Values(Escape{"", "\"\""}, Escape{"abc", "\"abc\""}, Escape{"a\"b", "\"a\\\"b\""},
                    Escape{"a\\b", "\"a\\\\b\""}, Escape{"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
                    Escape{std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
                    Escape{"/\x7f", "\"/\x7f\""},
                    Escape{"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
                    Escape{"v=0\r\no=- 1\r\n", "\"v=0\\r\\no=- 1\\r\\n\""}));

TEST(Writer, MemberWriters) {
    std::string out;
    begin_object(out);
    write_host_id_field(out, HostId{7});
    write_fingerprint_field(out, "fingerprint", CertFingerprint{});
    write_opt_string_field(out, "a", std::nullopt);
    write_opt_string_field(out, "b", std::string("x"));
    write_bool_field(out, "c", true);
    write_string_field(out, "d", "q\"");
    write_version_field(out, "version", ProtocolVersion{1, 0});
    write_permissions_field(out, Permissions{true, false, true, false, true, false});
    write_u64_field(out, "e", std::numeric_limits<std::uint64_t>::max());
    end_object(out);
    EXPECT_EQ(
        out,
        "{\"host_id\":7,\"fingerprint\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\",\"a\":"
        "null,\"b\":\"x\","
        "\"c\":true,\"d\":\"q\\\"\",\"version\":{\"major\":1,\"minor\":0},\"permissions\":{"
        "\"view\":true,"
        "\"control\":false,\"clipboard\":true,\"files\":false,\"audio\":true,\"unattended\":false},"
        "\"e\":18446744073709551615}");
}

TEST(Writer, VersionPart) {
    std::string out = "{";
    write_version_part(out, "major", 65535);
    write_version_part(out, "minor", 0);
    out += "}";
    EXPECT_EQ(out, "{\"major\":65535,\"minor\":0}");
}

TEST(Writer, Floats) {
    auto f = [](float v) {
        std::string out;
        write_f32_value(out, v);
        return out;
    };
    EXPECT_EQ(f(0.5f), "0.5");
    EXPECT_EQ(f(1.0f), "1.0");
    EXPECT_EQ(f(-1.6f), "-1.6");
    EXPECT_EQ(f(0.0f), "0.0");
    EXPECT_EQ(f(std::numeric_limits<float>::infinity()), "1e39");
    EXPECT_EQ(f(-std::numeric_limits<float>::infinity()), "-1e39");
    EXPECT_EQ(f(std::numeric_limits<float>::quiet_NaN()), "null");
}

} // namespace
} // namespace tarno::protocol
