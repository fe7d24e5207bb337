#pragma once
// The JSON reader: a recursive-descent reader over the payload
// bytes whose accepted forms, error texts and positions mirror serde_json's
// streaming deserializer (the reference behaviour of the protocol).
//
// Positions: " at line {} column {}" name the last character read. Line and
// column count from 1; the column counts bytes since the last line feed (0 right
// after a line feed). A syntax error at a byte that was only looked at counts
// that byte as read. Errors found while the text is read carry a position;
// errors of a value's later conversion (the second pass of an internally
// tagged message) carry none. A conversion error raised inside a container that
// is read from the text gets its position when that container ends, after the
// reader has skipped whitespace and taken the closing bracket if it stands
// there (serde_json's fix_position after end_map / end_seq).
//
// Nesting: at most 127 levels; the 128th opening bracket is "recursion limit
// exceeded", also inside a skipped unknown member.
//
// Where the rules of the protocol differ from that reference, the protocol's hold: an integer
// beyond 64 bits is an integer out of range ("invalid value: integer `…`"), a skipped value is
// read with the same checks and texts as any other, and an error of a value converted right
// after it was read (base64, a fingerprint's length) names the last character of that value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/decode_error.hpp"
#include "protocol/json_value.hpp"

namespace tarno::protocol {

// Syntax error texts.
namespace syntax {
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
// Only for numeric member names, which no protocol type has.
inline constexpr std::string_view kExpectedDoubleQuote = "expected `\"`";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
} // namespace syntax

class JsonReader {
public:
    explicit JsonReader(std::string_view text) : s_(text) {}

    std::optional<std::uint8_t> peek() const {
        if (i_ < s_.size())
            return static_cast<std::uint8_t>(s_[i_]);
        return std::nullopt;
    }
    std::uint8_t peek_or_null() const { return peek().value_or(0); }
    void eat() { ++i_; }
    std::optional<std::uint8_t> next() {
        auto c = peek();
        if (c)
            ++i_;
        return c;
    }
    // Skips space, tab, line feed and carriage return; the next byte, not consumed.
    std::optional<std::uint8_t> parse_whitespace();

    // Errors at the last byte read (error) or at the byte looked at (peek_error).
    DecodeError error(std::string_view message) const;
    DecodeError peek_error(std::string_view message) const;
    // Gives a positionless error the current position.
    DecodeError fix(DecodeError e) const;

    // After the whole value: only whitespace may follow ("trailing characters").
    DStatus end();

    // Any JSON value into a tree.
    DResult<JsonValue> parse_any();
    // Skips one value, read with the same rules and texts as any other.
    DStatus ignore_value();

    // Typed reads with the invalid-type rule: a value of the wrong JSON type is
    // read (scalars) or only looked at (containers) and reported against
    // `expecting`, with the position.
    DResult<std::string> deserialize_string(std::string_view expecting);
    DResult<bool> deserialize_bool(std::string_view expecting);
    DResult<JsonValue> deserialize_number(std::string_view expecting); // U64, I64 or F64
    // An unsigned integer up to `max`; `expecting` is "u8", "u16", "u32" or "u64".
    DResult<std::uint64_t> deserialize_unsigned(std::uint64_t max, std::string_view expecting);
    // Only null is accepted (the content of a unit variant).
    DStatus deserialize_unit_only(std::string_view expecting);
    // The invalid-type error for the value at the cursor.
    DecodeError peek_invalid_type(std::string_view expecting);

    // An object or an array handed to `on_map` / `on_seq` (which read its
    // members or elements and return a DStatus), any other value an
    // invalid-type error against `expecting`. Applies the nesting limit, reads
    // the container's end and gives positionless errors their position.
    template <class OnMap, class OnSeq>
    DStatus deserialize_container(std::string_view expecting, OnMap&& on_map, OnSeq&& on_seq);

    // Inside an object: the next member name (none at "}"), then the colon.
    DResult<std::optional<std::string>> next_key(bool& first);
    DStatus parse_object_colon();
    // Inside an array: whether another element follows.
    DResult<bool> has_next_element(bool& first);

    // A struct read directly from the text (the trust-store record and its
    // parts): members matched by name, unknown ones skipped, a repeated one
    // "duplicate field", a missing one "missing field"; the array form takes the
    // fields in order ("invalid length {i}, expected {expecting_len}" when
    // short; extra elements are "trailing characters"). `read_field(i)`
    // reads field i at the cursor and returns a DStatus.
    template <class ReadField>
    DStatus read_struct(std::string_view expecting, std::string_view expecting_len,
                        std::span<const std::string_view> names, ReadField&& read_field);

private:
    DStatus end_seq();
    DStatus end_map();
    DStatus parse_ident(std::string_view rest);
    DResult<JsonValue> parse_integer(bool positive);
    DResult<JsonValue> parse_fraction_and_exponent(std::size_t start, bool positive, bool all_zero);
    DResult<std::string> parse_str();
    DStatus parse_escape(std::string& out);
    DResult<std::uint16_t> decode_hex_escape();
    DecodeError at(std::size_t index, std::string_view message) const;

    std::string_view s_;
    std::size_t i_ = 0;
    int remaining_depth_ = 128;
};

template <class OnMap, class OnSeq>
DStatus JsonReader::deserialize_container(std::string_view expecting, OnMap&& on_map,
                                          OnSeq&& on_seq) {
    auto peek = parse_whitespace();
    if (!peek)
        return peek_error(syntax::kEofValue);
    if (*peek != '[' && *peek != '{')
        return peek_invalid_type(expecting);
    if (--remaining_depth_ == 0)
        return peek_error(syntax::kRecursionLimit);
    eat();
    const bool seq = *peek == '[';
    DStatus ret = seq ? DStatus(on_seq()) : DStatus(on_map());
    ++remaining_depth_;
    DStatus end = seq ? end_seq() : end_map();
    if (!ret.ok())
        return fix(std::move(ret).error());
    if (!end.ok())
        return fix(std::move(end).error());
    return ok_status();
}

template <class ReadField>
DStatus JsonReader::read_struct(std::string_view expecting, std::string_view expecting_len,
                                std::span<const std::string_view> names, ReadField&& read_field) {
    return deserialize_container(
        expecting,
        [&]() -> DStatus {
            std::uint64_t seen = 0;
            bool first = true;
            for (;;) {
                TP_TRY(auto key, next_key(first));
                if (!key)
                    break;
                const std::size_t idx = find_name(names, *key);
                if (idx == names.size()) {
                    TP_CHECK(parse_object_colon());
                    TP_CHECK(ignore_value());
                    continue;
                }
                if (seen & (std::uint64_t{1} << idx))
                    return duplicate_field(names[idx]);
                TP_CHECK(parse_object_colon());
                TP_CHECK(read_field(idx));
                seen |= std::uint64_t{1} << idx;
            }
            for (std::size_t k = 0; k < names.size(); ++k)
                if (!(seen & (std::uint64_t{1} << k)))
                    return missing_field(names[k]);
            return ok_status();
        },
        [&]() -> DStatus {
            bool first = true;
            for (std::size_t k = 0; k < names.size(); ++k) {
                TP_TRY(bool more, has_next_element(first));
                if (!more)
                    return invalid_length(k, expecting_len);
                TP_CHECK(read_field(k));
            }
            return ok_status();
        });
}

} // namespace tarno::protocol
