#pragma once
// Text forms of identity values, shared by the trust store, prompts, the UI and logs.

#include <cstdint>
#include <span>
#include <string>

namespace tarno::base {

// Each byte as two lowercase hex digits, no separators (64 characters for a fingerprint).
std::string hex_lower(std::span<const std::uint8_t> bytes);
// The same pairs joined by ":" (95 characters for a fingerprint).
std::string colon_hex(std::span<const std::uint8_t> bytes);
// A host id as three zero-padded three-digit groups: 7 -> "000 000 007".
std::string format_triplet(std::uint32_t host_id);
// Each byte through std::tolower: ASCII letters in lower case (the C and UTF-8 locales).
std::string lower_case(std::string text);

} // namespace tarno::base
