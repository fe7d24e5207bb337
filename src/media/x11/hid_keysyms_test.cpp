#include "media/x11/hid_keysyms.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace tarno::media::x11 {
namespace {

std::vector<std::uint32_t> keysyms(std::uint16_t usage) {
    auto span = keysyms_for_usage(usage);
    return {span.begin(), span.end()};
}

TEST(HidKeysyms, UsagesMapToTheirOwnKeys) {
    struct Case {
        std::uint16_t usage;
        std::vector<std::uint32_t> expected;
    };
    const Case cases[] = {
        {0x04, {'a'}},
        {0x1D, {'z'}},
        {0x1E, {'1'}},
        {0x26, {'9'}},
        {0x27, {'0'}},
        {0x28, {0xff0d}}, // Return
        {0x2C, {' '}},
        // Punctuation is its own key, not a virtual-key number that happens to match.
        {0x2D, {'-'}},
        {0x2E, {'='}},
        {0x36, {','}},
        {0x38, {'/'}},
        {0x3A, {0xffbe}},         // F1
        {0x45, {0xffc9}},         // F12
        {0x46, {0xff61}},         // Print
        {0x4C, {0xffff}},         // Delete
        {0x52, {0xff52}},         // Up
        {0x54, {0xffaf}},         // KP_Divide
        {0x59, {0xffb1, 0xff9c}}, // KP_1, else KP_End
        {0x63, {0xffae, 0xff9f}}, // KP_Decimal, else KP_Delete
        {0x68, {0xffca}},         // F13
        {0x73, {0xffd5}},         // F24
        {0xE0, {0xffe3}},         // Control_L
        {0xE2, {0xffe9}},         // Alt_L
        {0xE6, {0xffea, 0xfe03}}, // Alt_R, else ISO_Level3_Shift
        {0xE7, {0xffec}},         // Super_R
        {0x00, {}},
        {0x03, {}},
        {0xA5, {}},
        {0xE8, {}},
        {0xFFFF, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(keysyms(c.usage), c.expected) << "usage " << c.usage;
    }
}

TEST(HidKeysyms, EveryKeyOfAStandardKeyboardHasAKeysym) {
    for (std::uint16_t usage = 0x04; usage <= 0x67; ++usage) {
        EXPECT_FALSE(keysyms_for_usage(usage).empty()) << "usage " << usage;
    }
    for (std::uint16_t usage = 0xE0; usage <= 0xE7; ++usage) {
        EXPECT_FALSE(keysyms_for_usage(usage).empty()) << "usage " << usage;
    }
}

} // namespace
} // namespace tarno::media::x11
