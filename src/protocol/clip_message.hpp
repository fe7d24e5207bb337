#pragma once
// The "clip" channel messages: adjacently tagged, "type" and
// "value"; encoder and decoder. Every decode error carries its position.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace tarno::protocol {

struct ClipMessage {
    struct Text {
        std::string text;
        friend bool operator==(const Text&, const Text&) = default;
    };
    struct ImagePng {
        std::vector<std::uint8_t> png; // base64 on the wire
        friend bool operator==(const ImagePng&, const ImagePng&) = default;
    };
    struct Request {
        friend bool operator==(const Request&, const Request&) = default;
    };

    using Variant = std::variant<Text, ImagePng, Request>;
    Variant value;

    friend bool operator==(const ClipMessage&, const ClipMessage&) = default;
};

// {"type":"text","value":S}, {"type":"image_png","value":P}, {"type":"request"}.
std::string encode_clip_message(const ClipMessage& message);
base::Result<ClipMessage> decode_clip_message(std::string_view payload);

} // namespace tarno::protocol
