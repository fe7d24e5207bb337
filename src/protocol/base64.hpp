#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding), one engine for every byte
// field of the protocol. The reader is strict: canonical padding
// and zero leftover bits. Its error texts name the offending byte and offset.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarno::protocol {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Error display texts: "Invalid symbol {byte}, offset {offset}.",
// "Invalid input length: {length}", "Invalid last symbol {byte}, offset {offset}.",
// "Invalid padding".
base::Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// The same alphabet without "=" (the salt and hash of PHC texts); as strict about
// leftover bits, so one byte string has one text.
std::string base64_encode_unpadded(std::span<const std::uint8_t> bytes);
base::Result<std::vector<std::uint8_t>> base64_decode_unpadded(std::string_view text);

} // namespace tarno::protocol
