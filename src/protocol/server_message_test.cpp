#include "protocol/server_message.hpp"

#include <gtest/gtest.h>

namespace tarno::protocol {
namespace {

using M = ServerMessage;

const char* kFp = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

CertFingerprint counting_fingerprint() {
    CertFingerprint fp;
    for (std::size_t k = 0; k < 32; ++k)
        fp.bytes[k] = static_cast<std::uint8_t>(k + 1);
    return fp;
}

struct DecodeCase {
    std::string text;
    ServerMessage expected;
};
std::ostream& operator<<(std::ostream& os, const DecodeCase& c) {
    return os << c.text;
}

class ServerDecode : public testing::TestWithParam<DecodeCase> {};
TEST_P(ServerDecode, Decodes) {
    auto r = decode_server_message(GetParam().text);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(*r, GetParam().expected) << debug_form(*r);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ServerDecode,
    testing::Values(
        DecodeCase{R"({"type":"register_challenge","nonce":"bm9uY2U="})",
                   M{M::RegisterChallenge{"bm9uY2U="}}},
        DecodeCase{R"({"type":"register_challenge","nonce":"not base64!"})",
                   M{M::RegisterChallenge{"not base64!"}}},
        DecodeCase{R"({"type":"registered","host_id":42})", M{M::Registered{HostId{42}}}},
        DecodeCase{R"({"host_id":42,"type":"registered"})", M{M::Registered{HostId{42}}}},
        DecodeCase{R"( {"type" : "registered" , "host_id" : 0 } )", M{M::Registered{HostId{0}}}},
        DecodeCase{R"({"type":"registered","host_id":4294967295})",
                   M{M::Registered{HostId{4294967295u}}}},
        DecodeCase{std::string(R"({"type":"lookup_ok","host_id":1,"fingerprint":")") + kFp +
                       R"(","version":{"major":1,"minor":0},"session":"s1"})",
                   M{M::LookupOk{HostId{1}, counting_fingerprint(), ProtocolVersion{1, 0},
                                 SessionId{"s1"}}}},
        DecodeCase{std::string(R"(["lookup_ok",1,")") + kFp + R"(",[1,0],"s1"])",
                   M{M::LookupOk{HostId{1}, counting_fingerprint(), ProtocolVersion{1, 0},
                                 SessionId{"s1"}}}},
        DecodeCase{R"({"type":"not_found","host_id":7})", M{M::NotFound{HostId{7}}}},
        DecodeCase{
            R"({"type":"turn_creds","urls":["turn:a:3478","turns:b"],"username":"u","credential":"c","ttl_seconds":600})",
            M{M::TurnCreds{{"turn:a:3478", "turns:b"}, "u", "c", 600}}},
        DecodeCase{
            R"({"type":"turn_creds","urls":[],"username":"","credential":"","ttl_seconds":4294967295})",
            M{M::TurnCreds{{}, "", "", 4294967295u}}},
        DecodeCase{R"({"type":"offer","session":"s","sdp":"v=0\r\n"})",
                   M{M::Offer{SessionId{"s"}, "v=0\r\n"}}},
        DecodeCase{R"({"sdp":"x","session":"s","type":"answer"})",
                   M{M::Answer{SessionId{"s"}, "x"}}},
        DecodeCase{
            R"({"type":"ice","session":"s","candidate":"candidate:1 1 udp 2 1.2.3.4 5 typ host"})",
            M{M::Ice{SessionId{"s"}, "candidate:1 1 udp 2 1.2.3.4 5 typ host"}}},
        DecodeCase{R"({"type":"bye","session":""})", M{M::Bye{SessionId{""}}}},
        DecodeCase{R"(["bye","s1"])", M{M::Bye{SessionId{"s1"}}}},
        DecodeCase{R"({"type":"bye","session":"s","sdp":5,"x":{"y":[1,{"z":null}]},"x":1})",
                   M{M::Bye{SessionId{"s"}}}},
        DecodeCase{R"({"type":"error","code":"internal","message":"boom"})",
                   M{M::Error{ErrorCode::Internal, "boom"}}},
        DecodeCase{R"({"type":"error","code":{"internal":null},"message":""})",
                   M{M::Error{ErrorCode::Internal, ""}}},
        DecodeCase{R"({"type":"error","code":{"id_taken":{}},"message":""})",
                   M{M::Error{ErrorCode::IdTaken, ""}}},
        DecodeCase{R"({"type":"error","code":"bad_message","message":""})",
                   M{M::Error{ErrorCode::BadMessage, ""}}},
        DecodeCase{R"({"type":"error","code":"unauthorized","message":""})",
                   M{M::Error{ErrorCode::Unauthorized, ""}}},
        DecodeCase{R"({"type":"error","code":"version_mismatch","message":""})",
                   M{M::Error{ErrorCode::VersionMismatch, ""}}},
        DecodeCase{R"({"type":"error","code":"rate_limited","message":""})",
                   M{M::Error{ErrorCode::RateLimited, ""}}},
        DecodeCase{"{\"type\":\"bye\",\"session\":\"s\"}\n \t\r", M{M::Bye{SessionId{"s"}}}}));

struct ErrorCase {
    std::string text;
    std::string error;
};
std::ostream& operator<<(std::ostream& os, const ErrorCase& c) {
    return os << c.text;
}

class ServerDecodeErrors : public testing::TestWithParam<ErrorCase> {};
TEST_P(ServerDecodeErrors, Refused) {
    auto r = decode_server_message(GetParam().text);
    ASSERT_FALSE(r.ok()) << debug_form(*r);
    EXPECT_EQ(r.error().display(), GetParam().error);
}

constexpr const char* kTenTags = "one of `register_challenge`, `registered`, `lookup_ok`, "
                                 "`not_found`, `turn_creds`, `offer`, `answer`, `ice`, "
                                 "`bye`, `error`";

INSTANTIATE_TEST_SUITE_P(
    FirstPass, ServerDecodeErrors,
    testing::Values(
        ErrorCase{
            "null",
            "invalid type: null, expected internally tagged enum ServerMessage at line 1 column 4"},
        ErrorCase{"true", "invalid type: boolean `true`, expected internally tagged enum "
                          "ServerMessage at line 1 column 4"},
        ErrorCase{"5", "invalid type: integer `5`, expected internally tagged enum ServerMessage "
                       "at line 1 column 1"},
        ErrorCase{"\"bye\"", "invalid type: string \"bye\", expected internally tagged enum "
                             "ServerMessage at line 1 column 5"},
        ErrorCase{"x", "expected value at line 1 column 1"},
        ErrorCase{"", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"[]", "missing field `type` at line 1 column 2"},
        ErrorCase{"{}", "missing field `type` at line 1 column 2"},
        ErrorCase{R"({"session":"s"})", "missing field `type` at line 1 column 15"},
        ErrorCase{R"({"type":"Offer","session":"s","sdp":"x"})",
                  std::string("unknown variant `Offer`, expected ") + kTenTags +
                      " at line 1 column 15"},
        ErrorCase{"{\n\"type\":\"Offer\"}", std::string("unknown variant `Offer`, expected ") +
                                                kTenTags + " at line 2 column 14"},
        ErrorCase{R"(["Offer"])", std::string("unknown variant `Offer`, expected ") + kTenTags +
                                      " at line 1 column 8"},
        ErrorCase{R"({"type":5})",
                  "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        ErrorCase{R"({"type":null,"session":"s"})",
                  "invalid type: null, expected variant identifier at line 1 column 12"},
        ErrorCase{R"({"type":["bye"]})",
                  "invalid type: sequence, expected variant identifier at line 1 column 8"},
        ErrorCase{R"({"type":"bye","type":"bye","session":"s"})",
                  "duplicate field `type` at line 1 column 20"},
        ErrorCase{R"({"type":"bye","session":"s",})", "trailing comma at line 1 column 29"},
        ErrorCase{R"({"type":"bye","session":"s")",
                  "EOF while parsing an object at line 1 column 27"},
        ErrorCase{R"({"type":"bye","session":"s"} {})", "trailing characters at line 1 column 30"},
        ErrorCase{R"({"type":"bye","session":"s"}x)", "trailing characters at line 1 column 29"},
        ErrorCase{R"({"x":tru,"type":"bye","session":"s"})", "expected ident at line 1 column 9"}));

INSTANTIATE_TEST_SUITE_P(
    SecondPass, ServerDecodeErrors,
    testing::Values(
        ErrorCase{R"({"type":"bye"})", "missing field `session`"},
        ErrorCase{R"({"type":"bye"} garbage)", "missing field `session`"},
        ErrorCase{R"(["bye"])",
                  "invalid length 0, expected struct variant ServerMessage::Bye with 1 element"},
        ErrorCase{R"(["bye","s",1])", "invalid length 2, expected 1 element in sequence"},
        ErrorCase{R"(["offer","s"])",
                  "invalid length 1, expected struct variant ServerMessage::Offer with 2 elements"},
        ErrorCase{R"(["offer","s","x",1])", "invalid length 3, expected 2 elements in sequence"},
        ErrorCase{
            R"(["lookup_ok"])",
            "invalid length 0, expected struct variant ServerMessage::LookupOk with 4 elements"},
        ErrorCase{R"(["turn_creds",[],"u","c",1,2])",
                  "invalid length 5, expected 4 elements in sequence"},
        ErrorCase{R"(["register_challenge"])", "invalid length 0, expected struct variant "
                                               "ServerMessage::RegisterChallenge with 1 element"},
        ErrorCase{
            R"(["registered"])",
            "invalid length 0, expected struct variant ServerMessage::Registered with 1 element"},
        ErrorCase{
            R"(["not_found"])",
            "invalid length 0, expected struct variant ServerMessage::NotFound with 1 element"},
        ErrorCase{
            R"(["answer"])",
            "invalid length 0, expected struct variant ServerMessage::Answer with 2 elements"},
        ErrorCase{R"(["ice"])",
                  "invalid length 0, expected struct variant ServerMessage::Ice with 2 elements"},
        ErrorCase{R"(["error"])",
                  "invalid length 0, expected struct variant ServerMessage::Error with 2 elements"},
        ErrorCase{
            R"(["turn_creds"])",
            "invalid length 0, expected struct variant ServerMessage::TurnCreds with 4 elements"},
        ErrorCase{R"({"type":"bye","session":"a","session":5})", "duplicate field `session`"},
        ErrorCase{R"({"type":"bye","session":5})", "invalid type: integer `5`, expected a string"},
        ErrorCase{R"({"type":"registered","host_id":4294967296})",
                  "invalid value: integer `4294967296`, expected u32"},
        ErrorCase{R"({"type":"registered","host_id":-1})",
                  "invalid value: integer `-1`, expected u32"},
        ErrorCase{R"({"type":"registered","host_id":18446744073709551616})",
                  "invalid value: integer `18446744073709551616`, expected u32"},
        ErrorCase{R"({"type":"registered","host_id":1.0})",
                  "invalid type: floating point `1.0`, expected u32"},
        ErrorCase{R"({"type":"registered","host_id":"42"})",
                  "invalid type: string \"42\", expected u32"},
        ErrorCase{
            R"({"type":"turn_creds","urls":[],"username":"u","credential":"c","ttl_seconds":4294967296})",
            "invalid value: integer `4294967296`, expected u32"},
        ErrorCase{
            R"({"type":"turn_creds","urls":[],"username":"u","credential":"c","ttl_seconds":-1})",
            "invalid value: integer `-1`, expected u32"},
        ErrorCase{
            R"({"type":"turn_creds","urls":[],"username":"u","credential":"c","ttl_seconds":1.5})",
            "invalid type: floating point `1.5`, expected u32"},
        ErrorCase{
            R"({"type":"turn_creds","urls":"turn:a","username":"u","credential":"c","ttl_seconds":1})",
            "invalid type: string \"turn:a\", expected a sequence"},
        ErrorCase{
            R"({"type":"turn_creds","urls":["a",1,true],"username":"u","credential":"c","ttl_seconds":1})",
            "invalid type: integer `1`, expected a string"},
        ErrorCase{R"({"type":"error","code":"Internal","message":""})",
                  "unknown variant `Internal`, expected one of `bad_message`, `unauthorized`, "
                  "`version_mismatch`, "
                  "`id_taken`, `rate_limited`, `internal`"},
        ErrorCase{R"({"type":"error","code":5,"message":""})",
                  "invalid type: integer `5`, expected string or map"},
        ErrorCase{R"({"type":"error","code":{"internal":null,"id_taken":null},"message":""})",
                  "invalid value: map, expected map with a single key"},
        ErrorCase{R"({"type":"error","code":{},"message":""})",
                  "invalid value: map, expected map with a single key"},
        ErrorCase{R"({"type":"error","code":{"internal":5},"message":""})",
                  "invalid type: integer `5`, expected unit"},
        ErrorCase{R"({"type":"error","code":{"nope":5},"message":""})",
                  "unknown variant `nope`, expected one of `bad_message`, `unauthorized`, "
                  "`version_mismatch`, "
                  "`id_taken`, `rate_limited`, `internal`"},
        ErrorCase{
            std::string(
                R"({"type":"lookup_ok","host_id":1,"fingerprint":"AQID","version":[1,0],"session":"s"})"),
            "expected 32 bytes"},
        ErrorCase{std::string(R"({"type":"lookup_ok","host_id":1,"fingerprint":")") +
                      "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA" +
                      R"(","version":[1,0],"session":"s"})",
                  "Invalid padding"},
        ErrorCase{std::string(R"({"type":"lookup_ok","host_id":1,"fingerprint":")") + kFp +
                      R"(","version":[1],"session":"s"})",
                  "invalid length 1, expected struct ProtocolVersion with 2 elements"},
        // Members are judged in their order, missing fields afterwards.
        ErrorCase{R"({"type":"offer","sdp":5})", "invalid type: integer `5`, expected a string"},
        ErrorCase{R"({"type":"offer"})", "missing field `session`"}));

TEST(ServerDecode, NestingLimit) {
    const std::string prefix = R"({"type":"bye","session":"s","x":)";
    auto nested = [&](int n) { return prefix + std::string(n, '[') + std::string(n, ']') + "}"; };
    EXPECT_TRUE(decode_server_message(nested(126)).ok());
    auto r = decode_server_message(nested(127));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(),
              "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 127));
}

TEST(ServerDebug, Forms) {
    EXPECT_EQ(debug_form(M{M::Registered{HostId{42}}}), "Registered { host_id: HostId(42) }");
    EXPECT_EQ(debug_form(M{M::NotFound{HostId{7}}}), "NotFound { host_id: HostId(7) }");
    EXPECT_EQ(debug_form(M{M::RegisterChallenge{"n=="}}), "RegisterChallenge { nonce: \"n==\" }");
    EXPECT_EQ(debug_form(M{M::Offer{SessionId{"s\"1"}, "v=0\r\n"}}),
              "Offer { session: SessionId(\"s\\\"1\"), sdp: \"v=0\\r\\n\" }");
    EXPECT_EQ(debug_form(M{M::Answer{SessionId{"s"}, ""}}),
              "Answer { session: SessionId(\"s\"), sdp: \"\" }");
    EXPECT_EQ(debug_form(M{M::Ice{SessionId{"s"}, "candidate:1"}}),
              "Ice { session: SessionId(\"s\"), candidate: \"candidate:1\" }");
    EXPECT_EQ(debug_form(M{M::Bye{SessionId{"s"}}}), "Bye { session: SessionId(\"s\") }");
    EXPECT_EQ(debug_form(M{M::Error{ErrorCode::RateLimited, "slow"}}),
              "Error { code: RateLimited, message: \"slow\" }");
    EXPECT_EQ(debug_form(M{M::LookupOk{HostId{1}, CertFingerprint{}, ProtocolVersion{1, 0},
                                       SessionId{"s"}}}),
              "LookupOk { host_id: HostId(1), fingerprint: CertFingerprint([0, 0, 0, 0, 0, 0, 0, "
              "0, 0, 0, 0, 0, 0, "
              "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]), version: ProtocolVersion "
              "{ major: 1, "
              "minor: 0 }, session: SessionId(\"s\") }");
    EXPECT_EQ(
        debug_form(M{M::TurnCreds{{}, "u", "c", 1}}),
        "TurnCreds { urls: [], username: \"u\", credential: \"<redacted>\", ttl_seconds: 1 }");
}

TEST(ServerDebug, CredentialMaskedIndependentOfLength) {
    const std::string a = debug_form(M{M::TurnCreds{{"turn:a", "turns:b"}, "user", "x", 60}});
    const std::string b =
        debug_form(M{M::TurnCreds{{"turn:a", "turns:b"}, "user", std::string(500, 's'), 60}});
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, "TurnCreds { urls: [\"turn:a\", \"turns:b\"], username: \"user\", credential: "
                 "\"<redacted>\", "
                 "ttl_seconds: 60 }");
    EXPECT_EQ(b.find(std::string(500, 's')), std::string::npos);
}

TEST(ServerDebug, ErrorCodes) {
    const std::pair<ErrorCode, const char*> codes[] = {
        {ErrorCode::BadMessage, "BadMessage"},           {ErrorCode::Unauthorized, "Unauthorized"},
        {ErrorCode::VersionMismatch, "VersionMismatch"}, {ErrorCode::IdTaken, "IdTaken"},
        {ErrorCode::RateLimited, "RateLimited"},         {ErrorCode::Internal, "Internal"}};
    for (auto [code, name] : codes)
        EXPECT_EQ(debug_form(code), name);
    EXPECT_EQ(wire_name(ErrorCode::VersionMismatch), "version_mismatch");
}

} // namespace
} // namespace tarno::protocol
