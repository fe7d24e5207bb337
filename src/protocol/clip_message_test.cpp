#include "protocol/clip_message.hpp"

#include <gtest/gtest.h>

namespace tarno::protocol {
namespace {

using M = ClipMessage;

struct DecodeCase {
    std::string text;
    ClipMessage expected;
};
std::ostream& operator<<(std::ostream& os, const DecodeCase& c) {
    return os << c.text;
}

class ClipDecode : public testing::TestWithParam<DecodeCase> {};
TEST_P(ClipDecode, Decodes) {
    auto r = decode_clip_message(GetParam().text);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(*r, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ClipDecode,
    testing::Values(DecodeCase{R"({"type":"request"})", M{M::Request{}}},
                    DecodeCase{R"({"type":"request","value":null})", M{M::Request{}}},
                    DecodeCase{R"({"value":null,"type":"request"})", M{M::Request{}}},
                    DecodeCase{R"({"type":"text","value":"hi"})", M{M::Text{"hi"}}},
                    DecodeCase{R"({"value":"hi","type":"text"})", M{M::Text{"hi"}}},
                    DecodeCase{R"({"x":{"y":[1,2]},"type":"text","z":null,"value":"hi","w":"v"})",
                               M{M::Text{"hi"}}},
                    DecodeCase{R"({"type":"image_png","value":""})", M{M::ImagePng{}}},
                    DecodeCase{R"({"type":"image_png","value":"iVBORw=="})",
                               M{M::ImagePng{{0x89, 0x50, 0x4e, 0x47}}}},
                    DecodeCase{R"({"value":"iVBORw==","type":"image_png"})",
                               M{M::ImagePng{{0x89, 0x50, 0x4e, 0x47}}}},
                    DecodeCase{R"(["text","hi"])", M{M::Text{"hi"}}},
                    DecodeCase{R"(["request",null])", M{M::Request{}}},
                    DecodeCase{" {\"type\" : \"text\" , \"value\" : \"a\\nb\" } \n",
                               M{M::Text{"a\nb"}}}));

struct ErrorCase {
    std::string text;
    std::string error;
};
std::ostream& operator<<(std::ostream& os, const ErrorCase& c) {
    return os << c.text;
}

class ClipDecodeErrors : public testing::TestWithParam<ErrorCase> {};
TEST_P(ClipDecodeErrors, Refused) {
    auto r = decode_clip_message(GetParam().text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClipDecodeErrors,
    testing::Values(
        ErrorCase{
            R"({"type":"request","value":{}})",
            "invalid type: map, expected unit variant ClipMessage::Request at line 1 column 28"},
        ErrorCase{R"({"type":"request","value":[1]})",
                  "invalid type: sequence, expected unit variant ClipMessage::Request at line 1 "
                  "column 27"},
        ErrorCase{R"({"type":"request","value":5})",
                  "invalid type: integer `5`, expected unit variant ClipMessage::Request at line 1 "
                  "column 27"},
        ErrorCase{
            R"({"value":{"a":[1]},"type":"request"})",
            "invalid type: map, expected unit variant ClipMessage::Request at line 1 column 35"},
        ErrorCase{R"({"type":"text"})", "missing field `value` at line 1 column 15"},
        ErrorCase{R"({"type":"image_png","x":1})", "missing field `value` at line 1 column 26"},
        ErrorCase{R"({"value":"hi"})", "missing field `type` at line 1 column 14"},
        ErrorCase{R"({})", "missing field `type` at line 1 column 2"},
        ErrorCase{R"({"x":1})", "missing field `type` at line 1 column 7"},
        ErrorCase{R"({"type":"text","value":"a","value":"b"})",
                  "duplicate field `value` at line 1 column 34"},
        ErrorCase{R"({"type":"text","value":"a","type":"text"})",
                  "duplicate field `type` at line 1 column 33"},
        ErrorCase{R"({"type":"text","type":"text"})", "duplicate field `type` at line 1 column 21"},
        ErrorCase{R"({"value":1,"value":2})", "duplicate field `value` at line 1 column 18"},
        ErrorCase{R"({"value":"a","type":"text","value":"b"})",
                  "duplicate field `value` at line 1 column 34"},
        // A base64 error names the closing quotation mark of the value (of the tag, when the
        // value came first), whatever follows it.
        ErrorCase{R"({"type":"image_png","value":"Zg"})", "Invalid padding at line 1 column 32"},
        ErrorCase{R"({"type":"image_png","value":"Zg" , "x":1})",
                  "Invalid padding at line 1 column 32"},
        ErrorCase{"{\"type\":\"image_png\",\"value\":\"Zg\"\n }",
                  "Invalid padding at line 1 column 32"},
        ErrorCase{R"(["image_png","Zg"])", "Invalid padding at line 1 column 17"},
        ErrorCase{R"({"type":"image_png","value":"Z!=="})",
                  "Invalid symbol 33, offset 1. at line 1 column 34"},
        ErrorCase{R"({"value":"Zg","type":"image_png"})", "Invalid padding at line 1 column 32"},
        ErrorCase{R"({"value":"Zg","type":"image_png"  })", "Invalid padding at line 1 column 32"},
        ErrorCase{R"({"type":"text","value":5})",
                  "invalid type: integer `5`, expected a string at line 1 column 24"},
        ErrorCase{R"({"value":5,"type":"text"})",
                  "invalid type: integer `5`, expected a string at line 1 column 24"},
        // Skipped members are read with the same checks and texts as read ones.
        ErrorCase{R"({"x":{"a":1,},"type":"request"})", "trailing comma at line 1 column 13"},
        ErrorCase{R"({"x":[1,],"type":"request"})", "trailing comma at line 1 column 9"},
        ErrorCase{R"({"type":"request","x":"\uDC00"})",
                  "lone leading surrogate in hex escape at line 1 column 29"},
        ErrorCase{R"({"type":"request","x":1e400})", "number out of range at line 1 column 27"},
        ErrorCase{R"({"type":"image","value":"x"})",
                  "unknown variant `image`, expected one of `text`, `image_png`, `request` at line "
                  "1 column 15"},
        ErrorCase{R"({"type":1})",
                  "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
        ErrorCase{
            R"([])",
            "invalid length 0, expected adjacently tagged enum ClipMessage at line 1 column 2"},
        ErrorCase{
            R"(["request"])",
            "invalid length 1, expected adjacently tagged enum ClipMessage at line 1 column 11"},
        ErrorCase{R"(["text","a","b"])", "trailing characters at line 1 column 13"},
        ErrorCase{R"(["text","a",])", "trailing comma at line 1 column 13"},
        ErrorCase{R"("x")", "invalid type: string \"x\", expected adjacently tagged enum "
                            "ClipMessage at line 1 column 3"},
        ErrorCase{R"({"type":"text","value":"a"}x)", "trailing characters at line 1 column 28"},
        ErrorCase{R"({"type":"text","value":"a")",
                  "EOF while parsing an object at line 1 column 26"}));

struct EncodeCase {
    ClipMessage message;
    std::string json;
};
class ClipEncode : public testing::TestWithParam<EncodeCase> {};
TEST_P(ClipEncode, ExactFormAndRoundTrip) {
    const auto& c = GetParam();
    EXPECT_EQ(encode_clip_message(c.message), c.json);
    auto back = decode_clip_message(c.json);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, ClipEncode,
    testing::Values(EncodeCase{M{M::Text{"hello"}}, R"({"type":"text","value":"hello"})"},
                    EncodeCase{M{M::Text{"say \"hi\"\\\n"}},
                               R"({"type":"text","value":"say \"hi\"\\\n"})"},
                    EncodeCase{M{M::Text{""}}, R"({"type":"text","value":""})"},
                    EncodeCase{M{M::ImagePng{{0x89, 0x50, 0x4e, 0x47}}},
                               R"({"type":"image_png","value":"iVBORw=="})"},
                    EncodeCase{M{M::ImagePng{}}, R"({"type":"image_png","value":""})"},
                    EncodeCase{M{M::Request{}}, R"({"type":"request"})"}));

} // namespace
} // namespace tarno::protocol
