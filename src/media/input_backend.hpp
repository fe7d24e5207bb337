#pragma once
// The platform's synthetic-input facility, as the input injector sees it: one call per
// event, each sent before it returns. Everything platform-specific (connections, key
// codes, button numbers) stays behind this interface.

#include <cstdint>
#include <memory>

#include "base/error.hpp"

namespace tarno::media {

enum class MouseButton : std::uint8_t { Left, Right, Middle, Back, Forward };

enum class WheelAxis : std::uint8_t { Vertical, Horizontal };

class InputBackend {
public:
    virtual ~InputBackend() = default;

    // Absolute pointer position in desktop pixels.
    virtual base::Status move_pointer(std::int32_t x, std::int32_t y) = 0;
    virtual base::Status button(MouseButton button, bool down) = 0;
    // Positive vertical notches scroll down (the wheel turned toward the user), positive
    // horizontal ones scroll right.
    virtual base::Status wheel(WheelAxis axis, std::int32_t notches) = 0;
    // A key named by its USB HID usage on the Keyboard/Keypad page.
    virtual base::Status key(std::uint16_t usage, bool down) = 0;
};

} // namespace tarno::media
