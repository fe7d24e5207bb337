#include "protocol/decode_error.hpp"

#include <fmt/format.h>

#include "protocol/debug_text.hpp"
#include "protocol/number_text.hpp"

namespace tarno::protocol {

std::string DecodeError::display() const {
    if (!positioned())
        return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

std::string unexpected_float(double f) {
    return "floating point `" + format_f64(f) + "`";
}
std::string unexpected_string(std::string_view s) {
    return "string " + debug_quoted(s);
}

std::string unexpected(const JsonValue& v) {
    switch (v.kind) {
    case JsonValue::Kind::Null:
        return "null";
    case JsonValue::Kind::Bool:
        return v.b ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::U64:
        return fmt::format("integer `{}`", v.u);
    case JsonValue::Kind::I64:
        return fmt::format("integer `{}`", v.i);
    case JsonValue::Kind::F64:
        if (!v.integer_text.empty())
            return fmt::format("integer `{}`", v.integer_text);
        return unexpected_float(v.f);
    case JsonValue::Kind::String:
        return unexpected_string(v.s);
    case JsonValue::Kind::Array:
        return std::string(kUnexpectedSeq);
    case JsonValue::Kind::Object:
        return std::string(kUnexpectedMap);
    }
    return "null";
}

DecodeError custom_error(std::string message) {
    return DecodeError{std::move(message)};
}

DecodeError invalid_type(std::string_view found, std::string_view expecting) {
    return custom_error(fmt::format("invalid type: {}, expected {}", found, expecting));
}

DecodeError invalid_value(std::string_view found, std::string_view expecting) {
    return custom_error(fmt::format("invalid value: {}, expected {}", found, expecting));
}

DecodeError invalid_length(std::size_t length, std::string_view expecting) {
    return custom_error(fmt::format("invalid length {}, expected {}", length, expecting));
}

DecodeError missing_field(std::string_view name) {
    return custom_error(fmt::format("missing field `{}`", name));
}

DecodeError duplicate_field(std::string_view name) {
    return custom_error(fmt::format("duplicate field `{}`", name));
}

DecodeError unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
    std::string list;
    if (expected.empty())
        return custom_error(fmt::format("unknown variant `{}`, there are no variants", name));
    if (expected.size() == 1) {
        list = fmt::format("`{}`", expected[0]);
    } else if (expected.size() == 2) {
        list = fmt::format("`{}` or `{}`", expected[0], expected[1]);
    } else {
        list = "one of ";
        for (std::size_t k = 0; k < expected.size(); ++k) {
            if (k)
                list += ", ";
            list += fmt::format("`{}`", expected[k]);
        }
    }
    return custom_error(fmt::format("unknown variant `{}`, expected {}", name, list));
}

std::string elements_in_sequence(std::size_t count) {
    return count == 1 ? std::string("1 element in sequence")
                      : fmt::format("{} elements in sequence", count);
}

std::size_t find_name(std::span<const std::string_view> names, std::string_view name) {
    for (std::size_t k = 0; k < names.size(); ++k)
        if (names[k] == name)
            return k;
    return names.size();
}

} // namespace tarno::protocol
