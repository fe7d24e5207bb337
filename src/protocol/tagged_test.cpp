#include "protocol/tagged.hpp"

#include <array>

#include <gtest/gtest.h>

namespace tarno::protocol {
namespace {

constexpr std::array<std::string_view, 2> kTags{"a", "b"};

TEST(InternallyTagged, SetsAsideOtherMembersInOrder) {
    JsonReader r(R"({"x":1,"type":"b","y":[true],"x":"again"})");
    auto c = read_internally_tagged(r, "internally tagged enum T", kTags);
    ASSERT_TRUE(c.ok()) << c.error().display();
    EXPECT_EQ(c.value().variant, 1u);
    ASSERT_EQ(c.value().rest.kind, JsonValue::Kind::Object);
    ASSERT_EQ(c.value().rest.object.size(), 3u);
    EXPECT_EQ(c.value().rest.object[0].name, "x");
    EXPECT_EQ(c.value().rest.object[1].name, "y");
    EXPECT_EQ(c.value().rest.object[2].value.s, "again");
    EXPECT_TRUE(r.end().ok());
}

TEST(InternallyTagged, ArrayFormKeepsElements) {
    JsonReader r(R"(["a",1,{"k":null}])");
    auto c = read_internally_tagged(r, "internally tagged enum T", kTags);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.value().variant, 0u);
    ASSERT_EQ(c.value().rest.kind, JsonValue::Kind::Array);
    EXPECT_EQ(c.value().rest.array.size(), 2u);
}

TEST(InternallyTagged, TagErrorsCarryPositions) {
    auto error = [](std::string_view text) {
        JsonReader r(text);
        auto c = read_internally_tagged(r, "internally tagged enum T", kTags);
        return c.ok() ? std::string("ok") : c.error().display();
    };
    EXPECT_EQ(error(R"({"type":"c"})"),
              "unknown variant `c`, expected `a` or `b` at line 1 column 11");
    EXPECT_EQ(error(R"({"type":"a","type":"a"})"), "duplicate field `type` at line 1 column 18");
    EXPECT_EQ(error(R"({"type" :"a","type" :"a"})"), "duplicate field `type` at line 1 column 20");
    EXPECT_EQ(error(R"({ })"), "missing field `type` at line 1 column 3");
    EXPECT_EQ(error(R"([ ])"), "missing field `type` at line 1 column 3");
    EXPECT_EQ(error(R"(true)"),
              "invalid type: boolean `true`, expected internally tagged enum T at line 1 column 4");
}

} // namespace
} // namespace tarno::protocol
