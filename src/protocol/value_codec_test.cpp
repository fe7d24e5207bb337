#include "protocol/value_codec.hpp"

#include <gtest/gtest.h>

#include "protocol/test_support.hpp"

namespace tarno::protocol {
namespace {

using test::error_of;
using test::tree;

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
    testing::Values(
        FingerprintCase{"\"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\"", "ok"},
        FingerprintCase{"\"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA\"", "Invalid padding"},
        FingerprintCase{"\"" + std::string(64, 'a') + "\"", "expected 32 bytes"},
        FingerprintCase{"\"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e\"", "expected 32 bytes"}, // 30
        FingerprintCase{"\"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw==\"",
                        "expected 32 bytes"}, // 31
        FingerprintCase{"\"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAh\"",
                        "expected 32 bytes"}, // 33
        FingerprintCase{"\"AQID*AUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\"",
                        "Invalid symbol 42, offset 4."},
        FingerprintCase{"5", "invalid type: integer `5`, expected a string"}));

TEST(FingerprintDecode, Value) {
    auto r = content_fingerprint(tree("\"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\""));
    ASSERT_TRUE(r.ok());
    for (std::size_t k = 0; k < 32; ++k)
        EXPECT_EQ(r.value().bytes[k], k + 1);
}

struct StructCase {
    std::string json;
    std::string result;
};
class VersionDecode : public testing::TestWithParam<StructCase> {};
TEST_P(VersionDecode, Checked) {
    EXPECT_EQ(error_of(content_version(tree(GetParam().json))), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    Values, VersionDecode,
    testing::Values(
        StructCase{"{\"major\":1,\"minor\":0}", "ok"},
        StructCase{"{\"minor\":0,\"major\":1,\"x\":[1]}", "ok"}, StructCase{"[1,0]", "ok"},
        StructCase{"{\"major\":1}", "missing field `minor`"},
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
    testing::Values(StructCase{"{\"view\":true,\"control\":true,\"clipboard\":true,\"files\":true,"
                               "\"audio\":true,\"unattended\":false}",
                               "ok"},
                    StructCase{"[true,false,true,false,true,false]", "ok"},
                    StructCase{"[true,false,true,false,true]",
                               "invalid length 5, expected struct Permissions with 6 elements"},
                    StructCase{"[true,false,true,false,true,false,true]",
                               "invalid length 7, expected 6 elements in sequence"},
                    StructCase{"{\"view\":true}", "missing field `control`"},
                    StructCase{"{\"view\":1}", "invalid type: integer `1`, expected a boolean"}));

TEST(PermissionsDecode, Value) {
    auto r = content_permissions(tree("[true,false,true,false,true,false]"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), (Permissions{true, false, true, false, true, false}));
}

} // namespace
} // namespace tarno::protocol
