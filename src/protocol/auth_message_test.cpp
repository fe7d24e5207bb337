#include "protocol/auth_message.hpp"

#include <gtest/gtest.h>

#include "protocol/test_support.hpp"

namespace tarno::protocol {
namespace {

using M = AuthMessage;
using test::counting_fingerprint;

const std::string F = "\"" + std::string(test::kCountingFp) + "\"";

struct DecodeCase {
    std::string text;
    AuthMessage expected;
};
std::ostream& operator<<(std::ostream& os, const DecodeCase& c) {
    return os << c.text;
}

class AuthDecode : public testing::TestWithParam<DecodeCase> {};
TEST_P(AuthDecode, Decodes) {
    auto r = decode_auth_message(GetParam().text);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(*r, GetParam().expected);
}

const Permissions kAll{true, true, true, true, true, false};

INSTANTIATE_TEST_SUITE_P(
    Messages, AuthDecode,
    testing::Values(
        DecodeCase{R"({"type":"client_hello","client_cert_fingerprint":)" + F +
                       R"(,"client_device_name":"laptop"})",
                   M{M::ClientHello{counting_fingerprint(), "laptop", std::nullopt}}},
        DecodeCase{R"({"type":"client_hello","client_cert_fingerprint":)" + F +
                       R"(,"client_device_name":"laptop","password_hash":null})",
                   M{M::ClientHello{counting_fingerprint(), "laptop", std::nullopt}}},
        DecodeCase{
            R"({"password_hash":"123456","x":[{}],"client_device_name":"laptop","type":"client_hello","client_cert_fingerprint":)" +
                F + "}",
            M{M::ClientHello{counting_fingerprint(), "laptop", "123456"}}},
        DecodeCase{R"(["client_hello",)" + F + R"(,"pc",null])",
                   M{M::ClientHello{counting_fingerprint(), "pc", std::nullopt}}},
        DecodeCase{
            R"({"type":"accepted","unattended":false,"permissions":{"view":true,"control":true,"clipboard":true,"files":true,"audio":true,"unattended":false}})",
            M{M::Accepted{false, kAll}}},
        DecodeCase{R"(["accepted",true,[true,true,true,true,true,true]])",
                   M{M::Accepted{true, Permissions{true, true, true, true, true, true}}}},
        DecodeCase{R"({"type":"rejected","reason":"user_declined"})",
                   M{M::Rejected{RejectReason::UserDeclined}}},
        DecodeCase{R"({"type":"rejected","reason":{"revoked":null}})",
                   M{M::Rejected{RejectReason::Revoked}}},
        DecodeCase{R"({"type":"rejected","reason":{"rate_limited":{}}})",
                   M{M::Rejected{RejectReason::RateLimited}}},
        DecodeCase{R"(["rejected","version_mismatch"])",
                   M{M::Rejected{RejectReason::VersionMismatch}}},
        DecodeCase{R"({"type":"password_required"})", M{M::PasswordRequired{}}},
        DecodeCase{R"({"type":"password_required","extra":{"a":1}})", M{M::PasswordRequired{}}},
        DecodeCase{R"(["password_required"])", M{M::PasswordRequired{}}}));

struct ErrorCase {
    std::string text;
    std::string error;
};
std::ostream& operator<<(std::ostream& os, const ErrorCase& c) {
    return os << c.text;
}

class AuthDecodeErrors : public testing::TestWithParam<ErrorCase> {};
TEST_P(AuthDecodeErrors, Refused) {
    auto r = decode_auth_message(GetParam().text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), GetParam().error);
}

constexpr const char* kReasons =
    "one of `bad_password`, `user_declined`, `rate_limited`, `revoked`, `version_mismatch`";

INSTANTIATE_TEST_SUITE_P(
    Cases, AuthDecodeErrors,
    testing::Values(
        ErrorCase{
            R"({"type":"hello"})",
            "unknown variant `hello`, expected one of `client_hello`, `accepted`, `rejected`, "
            "`password_required` at line 1 column 15"},
        ErrorCase{"5", "invalid type: integer `5`, expected internally tagged enum AuthMessage at "
                       "line 1 column 1"},
        ErrorCase{"[1]",
                  "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
        ErrorCase{R"({"client_device_name":"x"})", "missing field `type` at line 1 column 26"},
        ErrorCase{R"({"type":"client_hello","client_cert_fingerprint":)" + F + "}",
                  "missing field `client_device_name`"},
        ErrorCase{R"({"type":"client_hello","client_device_name":"x"})",
                  "missing field `client_cert_fingerprint`"},
        ErrorCase{
            R"({"type":"client_hello","client_cert_fingerprint":"AQID","client_device_name":"x"})",
            "expected 32 bytes"},
        ErrorCase{
            R"({"type":"client_hello","client_cert_fingerprint":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA","client_device_name":"x"})",
            "Invalid padding"},
        ErrorCase{R"({"type":"client_hello","client_cert_fingerprint":)" + F +
                      R"(,"client_device_name":"x","password_hash":123456})",
                  "invalid type: integer `123456`, expected a string"},
        ErrorCase{R"({"type":"client_hello","client_cert_fingerprint":)" + F +
                      R"(,"client_device_name":"x","client_device_name":"y"})",
                  "duplicate field `client_device_name`"},
        ErrorCase{
            R"(["client_hello",)" + F + R"(,"pc"])",
            "invalid length 2, expected struct variant AuthMessage::ClientHello with 3 elements"},
        ErrorCase{R"(["client_hello",)" + F + R"(,"pc",null,1])",
                  "invalid length 4, expected 3 elements in sequence"},
        ErrorCase{
            R"(["accepted",true])",
            "invalid length 1, expected struct variant AuthMessage::Accepted with 2 elements"},
        ErrorCase{R"(["rejected"])",
                  "invalid length 0, expected struct variant AuthMessage::Rejected with 1 element"},
        ErrorCase{R"(["password_required",1])",
                  "invalid length 1, expected 0 elements in sequence"},
        ErrorCase{R"({"type":"accepted","unattended":false,"permissions":{"view":true}})",
                  "missing field `control`"},
        ErrorCase{R"({"type":"accepted","unattended":"no","permissions":[]})",
                  "invalid type: string \"no\", expected a boolean"},
        ErrorCase{R"({"type":"rejected","reason":"nope"})",
                  std::string("unknown variant `nope`, expected ") + kReasons},
        ErrorCase{R"({"type":"rejected","reason":1})",
                  "invalid type: integer `1`, expected string or map"},
        ErrorCase{R"({"type":"rejected","reason":{"revoked":null,"x":null}})",
                  "invalid value: map, expected map with a single key"},
        ErrorCase{R"({"type":"rejected","reason":{"revoked":[]}})",
                  "invalid type: sequence, expected unit"},
        ErrorCase{R"({"type":"rejected"})", "missing field `reason`"},
        ErrorCase{R"({"type":"password_required"} {"type":"password_required"})",
                  "trailing characters at line 1 column 30"}));

struct EncodeCase {
    AuthMessage message;
    std::string json;
};
class AuthEncode : public testing::TestWithParam<EncodeCase> {};
TEST_P(AuthEncode, ExactFormAndRoundTrip) {
    const auto& c = GetParam();
    EXPECT_EQ(encode_auth_message(c.message), c.json);
    auto back = decode_auth_message(c.json);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, AuthEncode,
    testing::Values(
        EncodeCase{
            M{M::Accepted{false, kAll}},
            R"({"type":"accepted","unattended":false,"permissions":{"view":true,"control":true,"clipboard":true,"files":true,"audio":true,"unattended":false}})"},
        EncodeCase{M{M::Rejected{RejectReason::UserDeclined}},
                   R"({"type":"rejected","reason":"user_declined"})"},
        EncodeCase{M{M::Rejected{RejectReason::BadPassword}},
                   R"({"type":"rejected","reason":"bad_password"})"},
        EncodeCase{M{M::Rejected{RejectReason::RateLimited}},
                   R"({"type":"rejected","reason":"rate_limited"})"},
        EncodeCase{M{M::Rejected{RejectReason::Revoked}},
                   R"({"type":"rejected","reason":"revoked"})"},
        EncodeCase{M{M::Rejected{RejectReason::VersionMismatch}},
                   R"({"type":"rejected","reason":"version_mismatch"})"},
        EncodeCase{M{M::PasswordRequired{}}, R"({"type":"password_required"})"},
        EncodeCase{M{M::ClientHello{counting_fingerprint(), "my \"pc\"", std::nullopt}},
                   R"({"type":"client_hello","client_cert_fingerprint":)" + F +
                       R"(,"client_device_name":"my \"pc\"","password_hash":null})"},
        EncodeCase{M{M::ClientHello{counting_fingerprint(), "pc", "042137"}},
                   R"({"type":"client_hello","client_cert_fingerprint":)" + F +
                       R"(,"client_device_name":"pc","password_hash":"042137"})"}));

TEST(RejectReasons, NamesAndParsing) {
    const std::tuple<RejectReason, const char*, const char*> table[] = {
        {RejectReason::BadPassword, "bad_password", "BadPassword"},
        {RejectReason::UserDeclined, "user_declined", "UserDeclined"},
        {RejectReason::RateLimited, "rate_limited", "RateLimited"},
        {RejectReason::Revoked, "revoked", "Revoked"},
        {RejectReason::VersionMismatch, "version_mismatch", "VersionMismatch"}};
    for (auto [reason, wire, debug] : table) {
        EXPECT_EQ(debug_name(reason), debug);
        EXPECT_EQ(wire_name(reason), wire);
        auto parsed = reject_reason_from_str(wire);
        ASSERT_TRUE(parsed.ok());
        EXPECT_EQ(*parsed, reason);
    }
    auto bad = reject_reason_from_str("BadPassword");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().display(),
              std::string("unknown variant `BadPassword`, expected ") + kReasons);
}

} // namespace
} // namespace tarno::protocol
