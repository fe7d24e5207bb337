#pragma once
// Field conversion from the generic value tree (the second pass of an
// internally tagged message, and values stored before their tag): the reader's
// error texts, without positions.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/decode_error.hpp"
#include "protocol/json_value.hpp"

namespace tarno::protocol {

namespace expecting {
inline constexpr std::string_view kString = "a string";
inline constexpr std::string_view kBool = "a boolean";
inline constexpr std::string_view kU8 = "u8";
inline constexpr std::string_view kU16 = "u16";
inline constexpr std::string_view kU32 = "u32";
inline constexpr std::string_view kU64 = "u64";
inline constexpr std::string_view kF32 = "f32";
inline constexpr std::string_view kSequence = "a sequence";
inline constexpr std::string_view kTuple2 = "a tuple of size 2";
inline constexpr std::string_view kVariantIdentifier = "variant identifier";
inline constexpr std::string_view kStringOrMap = "string or map";
inline constexpr std::string_view kSingleKeyMap = "map with a single key";
inline constexpr std::string_view kUnit = "unit";
} // namespace expecting

DResult<std::string> content_string(const JsonValue& v);
DResult<bool> content_bool(const JsonValue& v);
// An integer in 0..max; `expecting` is "u8", "u16", "u32" or "u64".
DResult<std::uint64_t> content_unsigned(const JsonValue& v, std::uint64_t max,
                                        std::string_view expecting);
// Any number, to the nearest 32-bit float. Choice: an integer converts
// directly (one rounding); a number with a fraction or an exponent is first the
// nearest double of its decimal text, then the nearest float of that double
// (the conversion of the reference reader). Beyond the float range: infinity of
// the same sign (1e39 -> +inf).
DResult<float> content_f32(const JsonValue& v);
DResult<std::vector<std::string>> content_string_list(const JsonValue& v);
DResult<std::vector<std::uint8_t>> content_byte_list(const JsonValue& v);
DResult<std::array<std::uint32_t, 2>> content_u32_pair(const JsonValue& v);
// Bytes of a base64 string (the texts).
DResult<std::vector<std::uint8_t>> content_base64(const JsonValue& v);

// A struct from an object (members by name, unknown dropped, repeats
// "duplicate field", missing required "missing field" in declaration order) or
// an array (fields in order; short: "invalid length {i}, expected
// {expecting_len}"; long: "invalid length {n}, expected {N} elements in
// sequence"); anything else "invalid type: …, expected {expecting}".
// `optional_mask` bit i: field i may be absent (it is then left as it is).
DStatus content_struct(const JsonValue& v, std::string_view expecting,
                       std::string_view expecting_len, std::span<const std::string_view> names,
                       std::uint32_t optional_mask,
                       const std::function<DStatus(std::size_t, const JsonValue&)>& convert);

// The rest of an internally tagged unit variant: any object; an array must be
// empty ("invalid length {n}, expected 0 elements in sequence").
DStatus content_unit_variant(const JsonValue& v);

// An enumeration written as a plain string (RejectReason, ErrorCode): the
// string itself, or an object with one member named by the value and holding
// null or an empty object. Returns the index into `names`.
DResult<std::size_t> content_unit_enum(const JsonValue& v, std::span<const std::string_view> names);

} // namespace tarno::protocol
