#include "protocol/pinned_client.hpp"

#include <gtest/gtest.h>

#include "protocol/test_support.hpp"

namespace tarno::protocol {
namespace {

using test::at_end_of;

PinnedClient sample() {
    return PinnedClient{test::counting_fingerprint(),
                        "laptop",
                        Permissions{true, true, true, true, true, false},
                        1700000000,
                        1700000000,
                        false};
}

const std::string kFp(test::kCountingFp);
const std::string kPerms =
    R"({"view":true,"control":true,"clipboard":true,"files":true,"audio":true,"unattended":false})";
const std::string kSample =
    R"({"fingerprint":")" + kFp + R"(","device_name":"laptop","permissions":)" + kPerms +
    R"(,"first_seen_unix":1700000000,"last_seen_unix":1700000000,"revoked":false})";

// A record with one member's value replaced (`member` is the text from the
// member name to the end of its value in kSample).
std::string with(std::string_view member, std::string_view replacement) {
    std::string s = kSample;
    s.replace(s.find(member), member.size(), replacement);
    return s;
}

TEST(PinnedClient, ExactFormAndRoundTrip) {
    EXPECT_EQ(encode_pinned_client(sample()), kSample);
    auto back = decode_pinned_client(kSample);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, sample());

    PinnedClient other{CertFingerprint{}, "a \"b\"\n", Permissions{}, 0, ~std::uint64_t{0}, true};
    auto back2 = decode_pinned_client(encode_pinned_client(other));
    ASSERT_TRUE(back2.ok()) << back2.error().display();
    EXPECT_EQ(*back2, other);
}

struct DecodeCase {
    std::string text;
    PinnedClient expected;
};
std::ostream& operator<<(std::ostream& os, const DecodeCase& c) {
    return os << c.text;
}

class PinnedDecode : public testing::TestWithParam<DecodeCase> {};
TEST_P(PinnedDecode, Decodes) {
    auto r = decode_pinned_client(GetParam().text);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(*r, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, PinnedDecode,
    testing::Values(
        DecodeCase{with(R"("revoked":false)",
                        R"("revoked":false,"extra":{"nested":[1,{"x":null}]},"extra":1)"),
                   sample()},
        DecodeCase{
            R"({"revoked":false,"last_seen_unix":1700000000,"first_seen_unix":1700000000,"permissions":)" +
                kPerms + R"(,"device_name":"laptop","fingerprint":")" + kFp + "\"}",
            sample()},
        DecodeCase{
            R"([")" + kFp +
                R"(","laptop",[true,true,true,true,true,false],1700000000,1700000000,false])",
            sample()},
        DecodeCase{" \n" + kSample + "\r\n\t ", sample()}));

struct ErrorCase {
    std::string text;
    std::string error;
};
std::ostream& operator<<(std::ostream& os, const ErrorCase& c) {
    return os << c.text;
}

class PinnedDecodeErrors : public testing::TestWithParam<ErrorCase> {};
TEST_P(PinnedDecodeErrors, RefusedWithPosition) {
    auto r = decode_pinned_client(GetParam().text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), GetParam().error);
}

const std::string kNoRevoked = with(R"(,"revoked":false)", "");
const std::string kDupName =
    with(R"("device_name":"laptop")", R"("device_name":"laptop","device_name":"x")");
const std::string kBadPad = with(kFp, kFp.substr(0, 43));
const std::string kHexFp = with(kFp, std::string(64, 'a'));
const std::string kNegative = with(R"("first_seen_unix":1700000000)", R"("first_seen_unix":-1)");
const std::string kTooBig =
    with(R"("first_seen_unix":1700000000)", R"("first_seen_unix":18446744073709551616)");
const std::string kRevokedText = with(R"("revoked":false)", R"("revoked":"yes")");
const std::string kRevokedObject = with(R"("revoked":false)", R"("revoked":{"a":1})");
const std::string kPermsShort = with(R"(,"audio":true,"unattended":false})", "}");
const std::string kPermsArray7 = with(kPerms, "[true,true,true,true,true,false,true]");
const std::string kArray7 =
    R"([")" + kFp + R"(","laptop",[true,true,true,true,true,false],1,1,false,0])";
const std::string kArray5 = R"([")" + kFp + R"(","laptop",[true,true,true,true,true,false],1,1])";
const std::string kFpNumber = with(R"(")" + kFp + R"(")", "5");
const std::string kSkippedComma = with(R"("revoked":false)", R"("revoked":false,"x":[1,])");
const std::string kSkippedObjectComma =
    with(R"("revoked":false)", R"("revoked":false,"x":{"a":1,})");
const std::string kSkippedSurrogate = with(R"("revoked":false)", R"("revoked":false,"x":"\uDC00")");
const std::string kSkippedHuge = with(R"("revoked":false)", R"("revoked":false,"x":1e400)");
// The fingerprint as the last member, followed by blanks and the end of the object.
const std::string kRecordTail =
    R"({"device_name":"laptop","permissions":)" + kPerms +
    R"(,"first_seen_unix":1,"last_seen_unix":1,"revoked":false,"fingerprint":)";
const std::string kBadPadLast = kRecordTail + "\"" + kFp.substr(0, 43) + "\"  \n }";
const std::string kShortFpLast = kRecordTail + "\"AAAA\" }";

INSTANTIATE_TEST_SUITE_P(
    Cases, PinnedDecodeErrors,
    testing::Values(
        ErrorCase{"xyz", "expected value at line 1 column 1"},
        ErrorCase{"", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"5",
                  "invalid type: integer `5`, expected struct PinnedClient at line 1 column 1"},
        ErrorCase{"null", "invalid type: null, expected struct PinnedClient at line 1 column 4"},
        ErrorCase{kNoRevoked,
                  "missing field `revoked` at line 1 column " + std::to_string(kNoRevoked.size())},
        ErrorCase{"{}", "missing field `fingerprint` at line 1 column 2"},
        ErrorCase{kDupName, "duplicate field `device_name`" +
                                at_end_of(kDupName, R"("laptop","device_name")")},
        ErrorCase{kBadPad, "Invalid padding" + at_end_of(kBadPad, kFp.substr(0, 43) + "\"")},
        ErrorCase{kHexFp, "expected 32 bytes" + at_end_of(kHexFp, std::string(64, 'a') + "\"")},
        ErrorCase{kFpNumber, "invalid type: integer `5`, expected a string at line 1 column 16"},
        ErrorCase{kNegative,
                  "invalid value: integer `-1`, expected u64" + at_end_of(kNegative, ":-1")},
        ErrorCase{kTooBig, "invalid value: integer `18446744073709551616`, expected u64" +
                               at_end_of(kTooBig, "18446744073709551616")},
        ErrorCase{kRevokedText, "invalid type: string \"yes\", expected a boolean" +
                                    at_end_of(kRevokedText, "\"yes\"")},
        ErrorCase{kRevokedObject, "invalid type: map, expected a boolean" +
                                      at_end_of(kRevokedObject, "\"revoked\":")},
        ErrorCase{kPermsShort, "missing field `audio`" + at_end_of(kPermsShort, "\"files\":true}")},
        ErrorCase{kPermsArray7, "trailing characters" + at_end_of(kPermsArray7, "false,t")},
        ErrorCase{kArray7, "trailing characters" + at_end_of(kArray7, "false,0")},
        ErrorCase{
            kArray5,
            "invalid length 5, expected struct PinnedClient with 6 elements at line 1 column " +
                std::to_string(kArray5.size())},
        ErrorCase{kSample + " {}",
                  "trailing characters at line 1 column " + std::to_string(kSample.size() + 2)},
        // Skipped members are read with the same checks and texts as read ones.
        ErrorCase{kSkippedComma, "trailing comma" + at_end_of(kSkippedComma, "[1,]")},
        ErrorCase{kSkippedObjectComma,
                  "trailing comma" + at_end_of(kSkippedObjectComma, "{\"a\":1,}")},
        ErrorCase{kSkippedSurrogate, "lone leading surrogate in hex escape" +
                                         at_end_of(kSkippedSurrogate, R"("\uDC00)")},
        ErrorCase{kSkippedHuge, "number out of range" + at_end_of(kSkippedHuge, "1e400")},
        // A fingerprint's error names its closing quotation mark, whatever follows it.
        ErrorCase{kBadPadLast,
                  "Invalid padding" + at_end_of(kBadPadLast, kFp.substr(0, 43) + "\"")},
        ErrorCase{kShortFpLast, "expected 32 bytes" + at_end_of(kShortFpLast, "AAAA\"")}));

TEST(PinnedDecode, NestingInsideUnknownMember) {
    auto nested = [](int n) {
        return with(R"("revoked":false)",
                    R"("revoked":false,"x":)" + std::string(n, '[') + std::string(n, ']'));
    };
    EXPECT_TRUE(decode_pinned_client(nested(126)).ok());
    const std::string deep = nested(127);
    auto r = decode_pinned_client(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "recursion limit exceeded at line 1 column " +
                                       std::to_string(deep.find("\"x\":") + 4 + 127));
}

} // namespace
} // namespace tarno::protocol
