#pragma once
// Which X keysym a USB HID keyboard usage stands for. Plain numbers only, so the table can be
// read and tested without a display.

#include <cstdint>
#include <span>

namespace tarno::media::x11 {

// The keysyms that produce the key of a HID usage (Keyboard/Keypad page), best first; empty
// for a usage that names no key.
std::span<const std::uint32_t> keysyms_for_usage(std::uint16_t usage);

} // namespace tarno::media::x11
