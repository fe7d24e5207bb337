#include "base/text_forms.hpp"

#include <array>
#include <gtest/gtest.h>

namespace tarno::base {
namespace {

TEST(TextForms, HexForms) {
    std::array<std::uint8_t, 32> zero{};
    EXPECT_EQ(hex_lower(zero), std::string(64, '0'));
    std::string colon = colon_hex(zero);
    EXPECT_EQ(colon.size(), 95u);
    EXPECT_EQ(colon.substr(0, 6), "00:00:");

    std::array<std::uint8_t, 3> bytes{0x0a, 0xff, 0x10};
    EXPECT_EQ(hex_lower(bytes), "0aff10");
    EXPECT_EQ(colon_hex(bytes), "0a:ff:10");
}

TEST(TextForms, Triplet) {
    struct {
        std::uint32_t id;
        const char* text;
    } cases[] = {{7, "000 000 007"},
                 {0, "000 000 000"},
                 {999999999, "999 999 999"},
                 {123456789, "123 456 789"},
                 {1002003, "001 002 003"}};
    for (auto c : cases)
        EXPECT_EQ(format_triplet(c.id), c.text) << c.id;
}

} // namespace
} // namespace tarno::base
