#include "base/utf8.hpp"

namespace tarno::base {

Utf8Step decode_utf8(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80)
        return {1, b0, true};
    std::size_t len = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xbf; // the range of the second byte
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2;
        cp = b0 & 0x1f;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3;
        cp = b0 & 0x0f;
        if (b0 == 0xe0)
            lo = 0xa0; // overlong
        if (b0 == 0xed)
            hi = 0x9f; // surrogates
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xf0)
            lo = 0x90; // overlong
        if (b0 == 0xf4)
            hi = 0x8f; // above U+10FFFF
    } else {
        return {1, 0, false};
    }
    for (std::size_t i = 1; i < len; ++i) {
        if (i == s.size())
            return {i, 0, false};
        const auto b = static_cast<unsigned char>(s[i]);
        const bool fits = i == 1 ? (b >= lo && b <= hi) : (b & 0xc0) == 0x80;
        if (!fits)
            return {i, 0, false};
        cp = (cp << 6) | (b & 0x3f);
    }
    return {len, cp, true};
}

bool valid_utf8(std::string_view s) {
    while (!s.empty()) {
        const Utf8Step step = decode_utf8(s);
        if (!step.valid)
            return false;
        s.remove_prefix(step.length);
    }
    return true;
}

} // namespace tarno::base
