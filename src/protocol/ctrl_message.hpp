#pragma once
// The "ctrl" channel messages: encoder and decoder.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace tarno::protocol {

struct MouseEvent {
    float x = 0;              // fraction of the width, 0.0 left edge, 1.0 last column
    float y = 0;              // fraction of the height
    std::uint8_t buttons = 0; // bit 0 left, 1 right, 2 middle, 3 back, 4 forward
    bool down = false;
    friend bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

struct KeyEvent {
    std::uint16_t usage = 0; // USB HID usage ID, Keyboard/Keypad page
    bool down = false;
    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

struct MonitorInfo {
    std::uint32_t index = 0;
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;
    friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

struct CtrlMessage {
    using Mouse = MouseEvent; // its fields stand beside "type"
    using Key = KeyEvent;
    struct Scroll {
        float dx = 0;
        float dy = 0;
        friend bool operator==(const Scroll&, const Scroll&) = default;
    };
    struct SelectMonitor {
        std::uint32_t index = 0;
        friend bool operator==(const SelectMonitor&, const SelectMonitor&) = default;
    };
    struct SecureAttention {
        friend bool operator==(const SecureAttention&, const SecureAttention&) = default;
    };
    struct CursorRequest {
        friend bool operator==(const CursorRequest&, const CursorRequest&) = default;
    };
    struct MonitorList {
        std::vector<MonitorInfo> monitors;
        friend bool operator==(const MonitorList&, const MonitorList&) = default;
    };
    struct CursorImage {
        std::vector<std::uint8_t> png;          // a JSON array of numbers, not base64
        std::array<std::uint32_t, 2> hotspot{}; // x, y
        friend bool operator==(const CursorImage&, const CursorImage&) = default;
    };

    using Variant = std::variant<Mouse, Key, Scroll, SelectMonitor, SecureAttention, CursorRequest,
                                 MonitorList, CursorImage>;
    Variant value;

    friend bool operator==(const CtrlMessage&, const CtrlMessage&) = default;
};

std::string encode_ctrl_message(const CtrlMessage& message);
base::Result<CtrlMessage> decode_ctrl_message(std::string_view payload);

} // namespace tarno::protocol
