#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarno::base {
namespace {

TEST(Utf8, DecodesOneStepStrictly) {
    struct {
        std::string bytes;
        std::size_t length;
        char32_t code_point; // 0 for an invalid step
    } cases[] = {
        {"a", 1, U'a'},
        {"\xc2\x80", 2, 0x80},
        {"\xdf\xbf", 2, 0x7ff},
        {"\xe0\xa0\x80", 3, 0x800},
        {"\xed\x9f\xbf", 3, 0xd7ff},
        {"\xef\xbf\xbf", 3, 0xffff},
        {"\xf0\x90\x80\x80", 4, 0x10000},
        {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
        {"\xe2\x82\xacrest", 3, 0x20ac},
        // Invalid: the length is the longest start of a sequence, at least one byte.
        {"\x80", 1, 0},             // a continuation byte first
        {"\xc0\x80", 1, 0},         // overlong lead
        {"\xc1\xbf", 1, 0},         // overlong lead
        {"\xf5\x80\x80\x80", 1, 0}, // above U+10FFFF
        {"\xe0\x9f\x80", 1, 0},     // overlong three-byte form
        {"\xed\xa0\x80", 1, 0},     // a surrogate
        {"\xf0\x8f\xbf\xbf", 1, 0}, // overlong four-byte form
        {"\xf4\x90\x80\x80", 1, 0}, // above U+10FFFF
        {"\xe2\x82", 2, 0},         // cut short
        {"\xf0\x90\x80", 3, 0},     // cut short
        {"\xe2\x82z", 2, 0},        // broken by an ASCII byte
    };
    for (const auto& c : cases) {
        const Utf8Step step = decode_utf8(c.bytes);
        EXPECT_EQ(step.length, c.length) << testing::PrintToString(c.bytes);
        EXPECT_EQ(step.valid, c.code_point != 0) << testing::PrintToString(c.bytes);
        if (step.valid) {
            EXPECT_EQ(step.code_point, c.code_point) << testing::PrintToString(c.bytes);
        }
    }
    EXPECT_TRUE(valid_utf8(""));
    EXPECT_TRUE(valid_utf8("plain \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"));
    EXPECT_FALSE(valid_utf8("ok then \xff"));
}

} // namespace
} // namespace tarno::base
