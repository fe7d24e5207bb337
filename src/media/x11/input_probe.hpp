#pragma once
// For tests: the pointer and the keyboard of $DISPLAY as another X client sees them.

#include <cstdint>
#include <optional>

namespace tarno::media::x11 {

struct PointerPosition {
    std::int32_t x = 0; // root-window pixels
    std::int32_t y = 0;
    friend bool operator==(const PointerPosition&, const PointerPosition&) = default;
};

// None when the display cannot be asked.
std::optional<PointerPosition> probe_pointer();

// Whether the key whose unshifted symbol is `keysym` is held; none when the display cannot
// be asked or has no such key.
std::optional<bool> probe_key_down(std::uint32_t keysym);

} // namespace tarno::media::x11
