#pragma once
// Strict standard base64 (alphabet with "+" and "/"): the padded form of PEM bodies and
// the unpadded form of PHC texts. Both decoders reject non-canonical input, including
// trailing bits that do not fill a whole byte, so one byte string has one text.

#include "base/error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarno::core {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode_unpadded(std::span<const std::uint8_t> bytes);

base::Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);
base::Result<std::vector<std::uint8_t>> base64_decode_unpadded(std::string_view text);

} // namespace tarno::core
