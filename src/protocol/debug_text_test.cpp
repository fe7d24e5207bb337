#include "protocol/debug_text.hpp"

#include <gtest/gtest.h>

namespace tarno::protocol {
namespace {

TEST(DebugText, RustDebugQuoting) {
    EXPECT_EQ(debug_quoted(""), "\"\"");
    EXPECT_EQ(debug_quoted("it's"), "\"it's\"");
    EXPECT_EQ(debug_quoted(std::string("\t\r\0", 3)), "\"\\t\\r\\0\"");
    EXPECT_EQ(debug_quoted("\x01\x7f"), "\"\\u{1}\\u{7f}\"");
    EXPECT_EQ(debug_quoted("\xc3\xa9"), "\"\xc3\xa9\"");
    EXPECT_EQ(debug_quoted("\xe2\x80\x8b"), "\"\\u{200b}\"");
    EXPECT_EQ(debug_quoted("\xff"), "\"\\u{fffd}\"");
}

} // namespace
} // namespace tarno::protocol
