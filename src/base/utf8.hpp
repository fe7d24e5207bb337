#pragma once
#include <cstddef>
#include <string_view>

namespace tarno::base {

// One step of strict UTF-8 decoding: no overlong forms, no surrogates, nothing above U+10FFFF.
struct Utf8Step {
    // The bytes of the sequence when valid; else those of the longest start of one (at least
    // one byte), which a lossy reader replaces by one U+FFFD.
    std::size_t length = 0;
    char32_t code_point = 0; // when valid
    bool valid = false;
};

// The sequence at the start of `bytes`, which is not empty.
Utf8Step decode_utf8(std::string_view bytes);

// Strict UTF-8 throughout.
bool valid_utf8(std::string_view bytes);

} // namespace tarno::base
