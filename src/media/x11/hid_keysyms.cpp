#include "media/x11/hid_keysyms.hpp"

#include <algorithm>
#include <array>

namespace tarno::media::x11 {
namespace {

// Letters and digits are their Latin-1 keysyms; the rest are from the X keysym list.
struct Row {
    std::uint16_t usage;
    std::array<std::uint32_t, 2> keysyms; // 0: no second choice
};

constexpr Row kRows[] = {
    {0x28, {0xff0d}},         // Enter: Return
    {0x29, {0xff1b}},         // Escape
    {0x2A, {0xff08}},         // Backspace
    {0x2B, {0xff09}},         // Tab
    {0x2C, {0x0020}},         // space
    {0x2D, {0x002d}},         // minus
    {0x2E, {0x003d}},         // equal
    {0x2F, {0x005b}},         // bracketleft
    {0x30, {0x005d}},         // bracketright
    {0x31, {0x005c}},         // backslash
    {0x32, {0x005c}},         // non-US # and ~: the same key position as backslash
    {0x33, {0x003b}},         // semicolon
    {0x34, {0x0027}},         // apostrophe
    {0x35, {0x0060}},         // grave
    {0x36, {0x002c}},         // comma
    {0x37, {0x002e}},         // period
    {0x38, {0x002f}},         // slash
    {0x39, {0xffe5}},         // Caps_Lock
    {0x46, {0xff61}},         // PrintScreen: Print
    {0x47, {0xff14}},         // Scroll_Lock
    {0x48, {0xff13}},         // Pause
    {0x49, {0xff63}},         // Insert
    {0x4A, {0xff50}},         // Home
    {0x4B, {0xff55}},         // Page Up: Prior
    {0x4C, {0xffff}},         // Delete
    {0x4D, {0xff57}},         // End
    {0x4E, {0xff56}},         // Page Down: Next
    {0x4F, {0xff53}},         // Right
    {0x50, {0xff51}},         // Left
    {0x51, {0xff54}},         // Down
    {0x52, {0xff52}},         // Up
    {0x53, {0xff7f}},         // Num_Lock
    {0x54, {0xffaf}},         // KP_Divide
    {0x55, {0xffaa}},         // KP_Multiply
    {0x56, {0xffad}},         // KP_Subtract
    {0x57, {0xffab}},         // KP_Add
    {0x58, {0xff8d}},         // KP_Enter
    {0x59, {0xffb1, 0xff9c}}, // KP_1, KP_End
    {0x5A, {0xffb2, 0xff99}}, // KP_2, KP_Down
    {0x5B, {0xffb3, 0xff9b}}, // KP_3, KP_Next
    {0x5C, {0xffb4, 0xff96}}, // KP_4, KP_Left
    {0x5D, {0xffb5, 0xff9d}}, // KP_5, KP_Begin
    {0x5E, {0xffb6, 0xff98}}, // KP_6, KP_Right
    {0x5F, {0xffb7, 0xff95}}, // KP_7, KP_Home
    {0x60, {0xffb8, 0xff97}}, // KP_8, KP_Up
    {0x61, {0xffb9, 0xff9a}}, // KP_9, KP_Prior
    {0x62, {0xffb0, 0xff9e}}, // KP_0, KP_Insert
    {0x63, {0xffae, 0xff9f}}, // KP_Decimal, KP_Delete
    {0x64, {0x003c}},         // non-US \ and |: less (the key left of Z)
    {0x65, {0xff67}},         // Application: Menu
    {0x66, {0x1008ff2a}},     // Power: XF86PowerOff
    {0x67, {0xffbd}},         // KP_Equal
    {0x74, {0xff62}},         // Execute
    {0x75, {0xff6a}},         // Help
    {0x76, {0xff67}},         // Menu
    {0x77, {0xff60}},         // Select
    {0x78, {0xff69}},         // Stop: Cancel
    {0x79, {0xff66}},         // Again: Redo
    {0x7A, {0xff65}},         // Undo
    {0x7B, {0x1008ff58}},     // Cut: XF86Cut
    {0x7C, {0x1008ff57}},     // Copy: XF86Copy
    {0x7D, {0x1008ff6d}},     // Paste: XF86Paste
    {0x7E, {0xff68}},         // Find
    {0x7F, {0x1008ff12}},     // Mute: XF86AudioMute
    {0x80, {0x1008ff13}},     // Volume Up: XF86AudioRaiseVolume
    {0x81, {0x1008ff11}},     // Volume Down: XF86AudioLowerVolume
    {0x85, {0xffac}},         // Keypad Comma: KP_Separator
    {0x87, {0x005c}},         // International1 (Ro): backslash
    {0x88, {0xff27}},         // International2: Hiragana_Katakana
    {0x89, {0x00a5}},         // International3: yen
    {0x8A, {0xff23}},         // International4: Henkan_Mode
    {0x8B, {0xff22}},         // International5: Muhenkan
    {0x90, {0xff31}},         // LANG1: Hangul
    {0x91, {0xff34}},         // LANG2: Hangul_Hanja
    {0x9A, {0xff15}},         // SysReq: Sys_Req
    {0x9C, {0xff0b}},         // Clear
    {0xE0, {0xffe3}},         // Control_L
    {0xE1, {0xffe1}},         // Shift_L
    {0xE2, {0xffe9}},         // Alt_L
    {0xE3, {0xffeb}},         // Left GUI: Super_L
    {0xE4, {0xffe4}},         // Control_R
    {0xE5, {0xffe2}},         // Shift_R
    {0xE6, {0xffea, 0xfe03}}, // Alt_R, or ISO_Level3_Shift where that key is AltGr
    {0xE7, {0xffec}},         // Right GUI: Super_R
};

static_assert(std::is_sorted(std::begin(kRows), std::end(kRows),
                             [](const Row& a, const Row& b) { return a.usage < b.usage; }));

// Rows for the usages that follow a simple rule: letters, digits, F1 to F24.
std::array<std::uint32_t, 0x100> make_simple() {
    std::array<std::uint32_t, 0x100> table{};
    for (std::uint32_t u = 0x04; u <= 0x1D; ++u)
        table[u] = 'a' + (u - 0x04);
    for (std::uint32_t u = 0x1E; u <= 0x26; ++u)
        table[u] = '1' + (u - 0x1E);
    table[0x27] = '0';
    for (std::uint32_t u = 0x3A; u <= 0x45; ++u)
        table[u] = 0xffbe + (u - 0x3A); // F1..F12
    for (std::uint32_t u = 0x68; u <= 0x73; ++u)
        table[u] = 0xffca + (u - 0x68); // F13..F24
    return table;
}

const std::array<std::uint32_t, 0x100> kSimple = make_simple();

} // namespace

std::span<const std::uint32_t> keysyms_for_usage(std::uint16_t usage) {
    if (usage < kSimple.size() && kSimple[usage] != 0)
        return {&kSimple[usage], 1};
    const auto it = std::lower_bound(std::begin(kRows), std::end(kRows), usage,
                                     [](const Row& row, std::uint16_t u) { return row.usage < u; });
    if (it == std::end(kRows) || it->usage != usage)
        return {};
    return {it->keysyms.data(), it->keysyms[1] != 0 ? 2u : 1u};
}

} // namespace tarno::media::x11
