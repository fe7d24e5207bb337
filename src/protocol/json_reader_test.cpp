#include "protocol/json_reader.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tarno::protocol {
namespace {

// Reads one whole value as a tree; "ok" or the error display.
std::string read_value(std::string_view text) {
    JsonReader r(text);
    auto v = r.parse_any();
    if (!v.ok())
        return v.error().display();
    auto e = r.end();
    if (!e.ok())
        return e.error().display();
    return "ok";
}

struct Case {
    std::string text;
    std::string result;
};
std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << testing::PrintToString(c.text);
}

class Syntax : public testing::TestWithParam<Case> {};
TEST_P(Syntax, ErrorAndPosition) {
    EXPECT_EQ(read_value(GetParam().text), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    Reader, Syntax,
    testing::Values(
        Case{"", "EOF while parsing a value at line 1 column 0"},
        Case{"   ", "EOF while parsing a value at line 1 column 3"},
        Case{"[1,", "EOF while parsing a value at line 1 column 3"},
        Case{"[1", "EOF while parsing a list at line 1 column 2"},
        Case{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        Case{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        Case{"\"abc", "EOF while parsing a string at line 1 column 4"},
        Case{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        Case{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        Case{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        Case{"nul", "EOF while parsing a value at line 1 column 3"},
        Case{"nulx", "expected ident at line 1 column 4"},
        Case{"trux", "expected ident at line 1 column 4"},
        Case{"x", "expected value at line 1 column 1"},
        Case{"[,1]", "expected value at line 1 column 2"},
        Case{"\"\\x\"", "invalid escape at line 1 column 3"},
        Case{"01", "invalid number at line 1 column 2"},
        Case{"-", "EOF while parsing a value at line 1 column 1"},
        Case{"-a", "invalid number at line 1 column 2"},
        Case{"1.", "EOF while parsing a value at line 1 column 2"},
        Case{"1.a", "invalid number at line 1 column 3"},
        Case{"1e", "EOF while parsing a value at line 1 column 2"},
        Case{"1e+", "EOF while parsing a value at line 1 column 3"},
        Case{"1ex", "invalid number at line 1 column 3"},
        Case{"1e400", "number out of range at line 1 column 5"},
        Case{"-1e400", "number out of range at line 1 column 6"},
        Case{"1e99999999999", "number out of range at line 1 column 12"}, Case{"1e-400", "ok"},
        Case{"0e99999999999", "ok"},
        Case{"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        Case{"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        Case{"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        Case{"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        Case{"\"\\uD83D\\uDE00\"", "ok"},
        Case{"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        Case{"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        Case{"\"a\x01\"",
             "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        Case{"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        Case{"\"\xc3\xa9\x7f/\"", "ok"}, Case{"{1:2}", "key must be a string at line 1 column 2"},
        Case{"{\"a\":1,2}", "key must be a string at line 1 column 8"},
        Case{"[1,]", "trailing comma at line 1 column 4"},
        Case{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        Case{"1 2", "trailing characters at line 1 column 3"},
        Case{"{} x", "trailing characters at line 1 column 4"}, Case{" \t\r\n1 \n", "ok"},
        Case{"\n\n  x", "expected value at line 3 column 3"},
        Case{"[\n1,\n]", "trailing comma at line 3 column 1"}));

TEST(Reader, NestingLimit) {
    EXPECT_EQ(read_value(std::string(127, '[') + std::string(127, ']')), "ok");
    EXPECT_EQ(read_value(std::string(128, '[') + std::string(128, ']')),
              "recursion limit exceeded at line 1 column 128");
    std::string objects;
    for (int k = 0; k < 127; ++k)
        objects += "{\"a\":";
    objects += "1" + std::string(127, '}');
    EXPECT_EQ(read_value(objects), "ok");
}

TEST(Reader, NumberKinds) {
    auto read = [](std::string_view t) {
        JsonReader r(t);
        auto v = r.parse_any();
        EXPECT_TRUE(v.ok()) << t;
        return v.ok() ? v.value() : JsonValue{};
    };
    using K = JsonValue::Kind;
    EXPECT_EQ(read("0").kind, K::U64);
    EXPECT_EQ(read("18446744073709551615").u, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(read("18446744073709551616").kind, K::F64);
    EXPECT_EQ(read("-1").i, -1);
    EXPECT_EQ(read("-9223372036854775808").i, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(read("-9223372036854775809").kind, K::F64);
    auto neg_zero = read("-0");
    EXPECT_EQ(neg_zero.kind, K::F64);
    EXPECT_TRUE(std::signbit(neg_zero.f));
    EXPECT_EQ(read("1.0").kind, K::F64);
    EXPECT_EQ(read("1e2").f, 100.0);
    EXPECT_EQ(read("-1.6").f, -1.6);
    EXPECT_EQ(read("0.1").f, 0.1);
    EXPECT_EQ(read("123456789012345678901234567890").f, 1.2345678901234568e29);
    EXPECT_EQ(read("\"\\u00e9\\/\\b\\f\\n\\r\\t\\\"\\\\\"").s, "\xc3\xa9/\b\f\n\r\t\"\\");
}

TEST(Reader, UnexpectedDescriptions) {
    auto desc = [](std::string_view t) {
        JsonReader r(t);
        auto v = r.parse_any();
        return unexpected(v.value());
    };
    EXPECT_EQ(desc("null"), "null");
    EXPECT_EQ(desc("true"), "boolean `true`");
    EXPECT_EQ(desc("false"), "boolean `false`");
    EXPECT_EQ(desc("5"), "integer `5`");
    EXPECT_EQ(desc("-5"), "integer `-5`");
    EXPECT_EQ(desc("1.0"), "floating point `1.0`");
    EXPECT_EQ(desc("-0"), "floating point `-0.0`");
    EXPECT_EQ(desc("1e39"), "floating point `1e39`");
    // Integers beyond 64 bits stay integers.
    EXPECT_EQ(desc("18446744073709551616"), "integer `18446744073709551616`");
    EXPECT_EQ(desc("-9223372036854775809"), "integer `-9223372036854775809`");
    EXPECT_EQ(desc("1e19"), "floating point `1e19`");
    EXPECT_EQ(desc("\"a\\\"b\\n\""), "string \"a\\\"b\\n\"");
    EXPECT_EQ(desc("[1]"), "sequence");
    EXPECT_EQ(desc("{}"), "map");
}

TEST(Reader, SyntaxErrorTexts) {
    // The texts that have their own constants.
    EXPECT_EQ(syntax::kExpectedDoubleQuote, "expected `\"`");
    EXPECT_EQ(unknown_variant("x", std::array<std::string_view, 1>{"a"}).message,
              "unknown variant `x`, expected `a`");
    EXPECT_EQ(unknown_variant("x", std::array<std::string_view, 2>{"a", "b"}).message,
              "unknown variant `x`, expected `a` or `b`");
    EXPECT_EQ(unknown_variant("x", std::array<std::string_view, 3>{"a", "b", "c"}).message,
              "unknown variant `x`, expected one of `a`, `b`, `c`");
    EXPECT_EQ(elements_in_sequence(1), "1 element in sequence");
    EXPECT_EQ(elements_in_sequence(0), "0 elements in sequence");
}

} // namespace
} // namespace tarno::protocol
