#pragma once
// The decode error of the protocol readers and the texts that serde's
// deserializers use (the reference behaviour).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "protocol/json_value.hpp"

namespace tarno::protocol {

struct DecodeError {
    std::string message;
    std::size_t line = 0; // 0: no position
    std::size_t column = 0;

    bool positioned() const { return line != 0; }
    // The message, then " at line {} column {}" when positioned.
    std::string display() const;
    base::Error to_error() const { return base::Error(display()); }
};

// The internal result of the reader and the converters.
template <class T> class [[nodiscard]] DResult {
public:
    DResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    DResult(DecodeError error) : v_(std::in_place_index<1>, std::move(error)) {}
    bool ok() const { return v_.index() == 0; }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const DecodeError& error() const& { return std::get<1>(v_); }
    DecodeError&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, DecodeError> v_;
};
using DStatus = DResult<std::monostate>;
inline DStatus ok_status() {
    return std::monostate{};
}

// Turns an internal result into the public one (display text only).
template <class T> base::Result<T> to_public(DResult<T> r) {
    if (!r.ok())
        return std::move(r).error().to_error();
    return std::move(r).value();
}

#define TP_CONCAT_INNER(a, b) a##b
#define TP_CONCAT(a, b) TP_CONCAT_INNER(a, b)
// TP_TRY(auto x, expr): binds the value of a DResult or returns its error.
#define TP_TRY(decl, expr) TP_TRY_IMPL(TP_CONCAT(tp_try_, __LINE__), decl, expr)
#define TP_TRY_IMPL(tmp, decl, expr)                                                               \
    auto tmp = (expr);                                                                             \
    if (!tmp.ok())                                                                                 \
        return std::move(tmp).error();                                                             \
    decl = std::move(tmp).value()
// TP_CHECK(expr): returns the error of a DStatus.
#define TP_CHECK(expr) TP_CHECK_IMPL(TP_CONCAT(tp_chk_, __LINE__), expr)
#define TP_CHECK_IMPL(tmp, expr)                                                                   \
    if (auto tmp = (expr); !tmp.ok())                                                              \
    return std::move(tmp).error()

// The description of a found value inside "invalid type" / "invalid value":
// null, boolean `true`, integer `5`, floating point `1.0`, string "x",
// sequence, map.
std::string unexpected(const JsonValue& v);
std::string unexpected_float(double f);
std::string unexpected_string(std::string_view s);
inline constexpr std::string_view kUnexpectedSeq = "sequence";
inline constexpr std::string_view kUnexpectedMap = "map";

// Positionless errors (the reader or the caller adds a position where the rules say so).
DecodeError custom_error(std::string message);
DecodeError invalid_type(std::string_view found, std::string_view expecting);
DecodeError invalid_value(std::string_view found, std::string_view expecting);
DecodeError invalid_length(std::size_t length, std::string_view expecting);
DecodeError missing_field(std::string_view name);
DecodeError duplicate_field(std::string_view name);
// "unknown variant `{}`, expected {}" with the list rule.
DecodeError unknown_variant(std::string_view name, std::span<const std::string_view> expected);
// "1 element in sequence" / "{} elements in sequence".
std::string elements_in_sequence(std::size_t count);

// Index of `name` in `names`, or names.size().
std::size_t find_name(std::span<const std::string_view> names, std::string_view name);

} // namespace tarno::protocol
