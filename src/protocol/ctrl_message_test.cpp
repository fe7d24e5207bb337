#include "protocol/ctrl_message.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace tarno::protocol {
namespace {

using M = CtrlMessage;
constexpr float kInf = std::numeric_limits<float>::infinity();

struct DecodeCase {
    std::string text;
    CtrlMessage expected;
};
std::ostream& operator<<(std::ostream& os, const DecodeCase& c) {
    return os << c.text;
}

class CtrlDecode : public testing::TestWithParam<DecodeCase> {};
TEST_P(CtrlDecode, Decodes) {
    auto r = decode_ctrl_message(GetParam().text);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(*r, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, CtrlDecode,
    testing::Values(
        DecodeCase{R"({"type":"mouse","x":0.5,"y":0.5,"buttons":0,"down":false})",
                   M{MouseEvent{0.5f, 0.5f, 0, false}}},
        DecodeCase{R"({"type":"mouse","x":1,"y":0,"buttons":1,"down":true})",
                   M{MouseEvent{1.0f, 0.0f, 1, true}}},
        DecodeCase{R"({"down":true,"buttons":255,"y":0.25,"x":0.1,"type":"mouse","z":[]})",
                   M{MouseEvent{0.1f, 0.25f, 255, true}}},
        DecodeCase{R"(["mouse",0.5,0.5,0,false])", M{MouseEvent{0.5f, 0.5f, 0, false}}},
        DecodeCase{R"({"type":"mouse","x":1e39,"y":-1e39,"buttons":0,"down":false})",
                   M{MouseEvent{kInf, -kInf, 0, false}}},
        DecodeCase{R"({"type":"key","usage":4,"down":true})", M{KeyEvent{4, true}}},
        DecodeCase{R"({"type":"key","usage":65535,"down":false})", M{KeyEvent{65535, false}}},
        DecodeCase{R"({"type":"scroll","dx":0,"dy":-1.6})", M{M::Scroll{0.0f, -1.6f}}},
        DecodeCase{R"({"type":"select_monitor","index":4294967295})",
                   M{M::SelectMonitor{4294967295u}}},
        DecodeCase{R"({"type":"secure_attention"})", M{M::SecureAttention{}}},
        DecodeCase{R"({"type":"secure_attention","extra":1})", M{M::SecureAttention{}}},
        DecodeCase{R"(["cursor_request"])", M{M::CursorRequest{}}},
        DecodeCase{R"({"type":"monitor_list","monitors":[]})", M{M::MonitorList{}}},
        DecodeCase{
            R"({"type":"monitor_list","monitors":[{"index":1,"name":"Dell","width":1920,"height":1080,"primary":true},[2,"Monitor 2",1280,1024,false]]})",
            M{M::MonitorList{{MonitorInfo{1, "Dell", 1920, 1080, true},
                              MonitorInfo{2, "Monitor 2", 1280, 1024, false}}}}},
        DecodeCase{R"({"type":"cursor_image","png":[137,80,78,71],"hotspot":[1,2]})",
                   M{M::CursorImage{{137, 80, 78, 71}, {1, 2}}}},
        DecodeCase{R"({"type":"cursor_image","png":[],"hotspot":[0,4294967295]})",
                   M{M::CursorImage{{}, {0, 4294967295u}}}}));

struct ErrorCase {
    std::string text;
    std::string error;
};
std::ostream& operator<<(std::ostream& os, const ErrorCase& c) {
    return os << c.text;
}

class CtrlDecodeErrors : public testing::TestWithParam<ErrorCase> {};
TEST_P(CtrlDecodeErrors, Refused) {
    auto r = decode_ctrl_message(GetParam().text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CtrlDecodeErrors,
    testing::Values(
        ErrorCase{R"({"type":"mouse","x":0.5,"y":0.5,"buttons":256,"down":true})",
                  "invalid value: integer `256`, expected u8"},
        ErrorCase{R"({"type":"mouse","x":0.5,"y":0.5,"buttons":-1,"down":true})",
                  "invalid value: integer `-1`, expected u8"},
        ErrorCase{R"({"type":"mouse","x":"0.5","y":0.5,"buttons":0,"down":true})",
                  "invalid type: string \"0.5\", expected f32"},
        ErrorCase{R"({"type":"mouse","x":0.5,"y":0.5,"buttons":1.0,"down":true})",
                  "invalid type: floating point `1.0`, expected u8"},
        ErrorCase{R"({"type":"mouse","x":0.5,"y":0.5,"buttons":0})", "missing field `down`"},
        ErrorCase{R"(["mouse",0.5])",
                  "invalid length 1, expected struct MouseEvent with 4 elements"},
        ErrorCase{R"(["mouse",0.5,0.5,0,false,1])",
                  "invalid length 5, expected 4 elements in sequence"},
        ErrorCase{R"({"type":"key","usage":-1,"down":true})",
                  "invalid value: integer `-1`, expected u16"},
        ErrorCase{R"({"type":"key","usage":65536,"down":true})",
                  "invalid value: integer `65536`, expected u16"},
        ErrorCase{R"(["key",4,true,1])", "invalid length 3, expected 2 elements in sequence"},
        ErrorCase{R"(["key"])", "invalid length 0, expected struct KeyEvent with 2 elements"},
        ErrorCase{R"(["scroll",1])",
                  "invalid length 1, expected struct variant CtrlMessage::Scroll with 2 elements"},
        ErrorCase{R"({"type":"scroll","dx":null,"dy":0})", "invalid type: null, expected f32"},
        ErrorCase{R"({"type":"select_monitor","index":4294967296})",
                  "invalid value: integer `4294967296`, expected u32"},
        ErrorCase{
            R"(["select_monitor"])",
            "invalid length 0, expected struct variant CtrlMessage::SelectMonitor with 1 element"},
        ErrorCase{R"(["secure_attention",1])", "invalid length 1, expected 0 elements in sequence"},
        ErrorCase{R"(["cursor_request",1,2])", "invalid length 2, expected 0 elements in sequence"},
        ErrorCase{R"({"type":"monitor_list"})", "missing field `monitors`"},
        ErrorCase{
            R"(["monitor_list"])",
            "invalid length 0, expected struct variant CtrlMessage::MonitorList with 1 element"},
        ErrorCase{R"({"type":"monitor_list","monitors":{}})",
                  "invalid type: map, expected a sequence"},
        ErrorCase{
            R"({"type":"monitor_list","monitors":[{"index":1,"width":1,"height":1,"primary":true}]})",
            "missing field `name`"},
        ErrorCase{R"({"type":"monitor_list","monitors":[[0,"a",1,2]]})",
                  "invalid length 4, expected struct MonitorInfo with 5 elements"},
        ErrorCase{R"({"type":"monitor_list","monitors":[[0,"a",1,2,true,0]]})",
                  "invalid length 6, expected 5 elements in sequence"},
        ErrorCase{R"({"type":"monitor_list","monitors":[5]})",
                  "invalid type: integer `5`, expected struct MonitorInfo"},
        ErrorCase{R"({"type":"cursor_image","png":"iVBORw0KGgo=","hotspot":[0,0]})",
                  "invalid type: string \"iVBORw0KGgo=\", expected a sequence"},
        ErrorCase{R"({"type":"cursor_image","png":[137,80],"hotspot":[1,2,3]})",
                  "invalid length 3, expected 2 elements in sequence"},
        ErrorCase{R"({"type":"cursor_image","png":[137,80],"hotspot":[1]})",
                  "invalid length 1, expected a tuple of size 2"},
        ErrorCase{R"({"type":"cursor_image","png":[137,80],"hotspot":5})",
                  "invalid type: integer `5`, expected a tuple of size 2"},
        ErrorCase{R"({"type":"cursor_image","png":[256],"hotspot":[1,2]})",
                  "invalid value: integer `256`, expected u8"},
        ErrorCase{
            R"(["cursor_image",[]])",
            "invalid length 1, expected struct variant CtrlMessage::CursorImage with 2 elements"},
        ErrorCase{
            R"({"type":"wheel"})",
            "unknown variant `wheel`, expected one of `mouse`, `key`, `scroll`, `select_monitor`, "
            "`secure_attention`, `cursor_request`, `monitor_list`, `cursor_image` at line 1 column "
            "15"},
        ErrorCase{
            "null",
            "invalid type: null, expected internally tagged enum CtrlMessage at line 1 column 4"}));

struct EncodeCase {
    CtrlMessage message;
    std::string json;
};
class CtrlEncode : public testing::TestWithParam<EncodeCase> {};
TEST_P(CtrlEncode, ExactFormAndRoundTrip) {
    const auto& c = GetParam();
    EXPECT_EQ(encode_ctrl_message(c.message), c.json);
    auto back = decode_ctrl_message(c.json);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, CtrlEncode,
    testing::Values(
        EncodeCase{M{M::MonitorList{}}, R"({"type":"monitor_list","monitors":[]})"},
        EncodeCase{
            M{M::MonitorList{{MonitorInfo{1, "Dell \"U2720Q\"", 3840, 2160, true},
                              MonitorInfo{2, "Monitor 2", 1920, 1080, false}}}},
            R"({"type":"monitor_list","monitors":[{"index":1,"name":"Dell \"U2720Q\"","width":3840,"height":2160,"primary":true},{"index":2,"name":"Monitor 2","width":1920,"height":1080,"primary":false}]})"},
        EncodeCase{M{MouseEvent{0.5f, 0.25f, 3, true}},
                   R"({"type":"mouse","x":0.5,"y":0.25,"buttons":3,"down":true})"},
        EncodeCase{M{MouseEvent{0.1f, 1.0f, 0, false}},
                   R"({"type":"mouse","x":0.1,"y":1.0,"buttons":0,"down":false})"},
        EncodeCase{M{KeyEvent{58, true}}, R"({"type":"key","usage":58,"down":true})"},
        EncodeCase{M{M::Scroll{0.0f, -1.6f}}, R"({"type":"scroll","dx":0.0,"dy":-1.6})"},
        EncodeCase{M{M::Scroll{kInf, -kInf}}, R"({"type":"scroll","dx":1e39,"dy":-1e39})"},
        EncodeCase{M{M::SelectMonitor{2}}, R"({"type":"select_monitor","index":2})"},
        EncodeCase{M{M::SecureAttention{}}, R"({"type":"secure_attention"})"},
        EncodeCase{M{M::CursorRequest{}}, R"({"type":"cursor_request"})"},
        EncodeCase{M{M::CursorImage{{137, 80, 0, 255}, {3, 4}}},
                   R"({"type":"cursor_image","png":[137,80,0,255],"hotspot":[3,4]})"}));

} // namespace
} // namespace tarno::protocol
