#include "protocol/decode_support.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "protocol/base64.hpp"

namespace tarno::protocol {

DResult<std::string> content_string(const JsonValue& v) {
    if (v.kind != JsonValue::Kind::String)
        return invalid_type(unexpected(v), expecting::kString);
    return v.s;
}

DResult<bool> content_bool(const JsonValue& v) {
    if (v.kind != JsonValue::Kind::Bool)
        return invalid_type(unexpected(v), expecting::kBool);
    return v.b;
}

DResult<std::uint64_t> content_unsigned(const JsonValue& v, std::uint64_t max,
                                        std::string_view expecting) {
    switch (v.kind) {
    case JsonValue::Kind::U64:
        if (v.u <= max)
            return v.u;
        return invalid_value(unexpected(v), expecting);
    case JsonValue::Kind::I64:
        return invalid_value(unexpected(v), expecting);
    default:
        // An integer beyond 64 bits is out of range, not of the wrong type.
        if (v.is_integer())
            return invalid_value(unexpected(v), expecting);
        return invalid_type(unexpected(v), expecting);
    }
}

DResult<float> content_f32(const JsonValue& v) {
    switch (v.kind) {
    case JsonValue::Kind::U64:
        return static_cast<float>(v.u);
    case JsonValue::Kind::I64:
        return static_cast<float>(v.i);
    case JsonValue::Kind::F64: {
        // IEEE conversion: nearest, ties to even, overflow to infinity.
        const double d = v.f;
        if (d > static_cast<double>(std::numeric_limits<float>::max()) ||
            d < -static_cast<double>(std::numeric_limits<float>::max())) {
            // Values within half an ulp above FLT_MAX still round to FLT_MAX.
            // FLT_MAX + half an ulp, 2^128 - 2^103; the tie goes to the even neighbour, infinity.
            const double limit = std::ldexp(static_cast<double>((1 << 25) - 1), 103);
            if (d >= limit)
                return std::numeric_limits<float>::infinity();
            if (d <= -limit)
                return -std::numeric_limits<float>::infinity();
        }
        return static_cast<float>(d);
    }
    default:
        return invalid_type(unexpected(v), expecting::kF32);
    }
}

DResult<std::vector<std::string>> content_string_list(const JsonValue& v) {
    if (v.kind != JsonValue::Kind::Array)
        return invalid_type(unexpected(v), expecting::kSequence);
    std::vector<std::string> out;
    out.reserve(v.array.size());
    for (const auto& e : v.array) {
        TP_TRY(std::string s, content_string(e));
        out.push_back(std::move(s));
    }
    return out;
}

DResult<std::vector<std::uint8_t>> content_byte_list(const JsonValue& v) {
    if (v.kind != JsonValue::Kind::Array)
        return invalid_type(unexpected(v), expecting::kSequence);
    std::vector<std::uint8_t> out;
    out.reserve(v.array.size());
    for (const auto& e : v.array) {
        TP_TRY(std::uint64_t b, content_unsigned(e, 0xff, expecting::kU8));
        out.push_back(static_cast<std::uint8_t>(b));
    }
    return out;
}

DResult<std::array<std::uint32_t, 2>> content_u32_pair(const JsonValue& v) {
    if (v.kind != JsonValue::Kind::Array)
        return invalid_type(unexpected(v), expecting::kTuple2);
    std::array<std::uint32_t, 2> out{};
    for (std::size_t k = 0; k < 2; ++k) {
        if (k >= v.array.size())
            return invalid_length(k, expecting::kTuple2);
        TP_TRY(std::uint64_t n, content_unsigned(v.array[k], 0xffffffffu, expecting::kU32));
        out[k] = static_cast<std::uint32_t>(n);
    }
    if (v.array.size() > 2)
        return invalid_length(v.array.size(), elements_in_sequence(2));
    return out;
}

DResult<std::vector<std::uint8_t>> content_base64(const JsonValue& v) {
    TP_TRY(std::string s, content_string(v));
    auto bytes = base64_decode(s);
    if (!bytes.ok())
        return custom_error(bytes.error().display());
    return std::move(bytes).value();
}

DStatus content_struct(const JsonValue& v, std::string_view expecting,
                       std::string_view expecting_len, std::span<const std::string_view> names,
                       std::uint32_t optional_mask,
                       const std::function<DStatus(std::size_t, const JsonValue&)>& convert) {
    const std::size_t n = names.size();
    if (v.kind == JsonValue::Kind::Object) {
        std::uint64_t seen = 0;
        for (const auto& m : v.object) {
            const std::size_t idx = find_name(names, m.name);
            if (idx == n)
                continue;
            if (seen & (std::uint64_t{1} << idx))
                return duplicate_field(names[idx]);
            TP_CHECK(convert(idx, m.value));
            seen |= std::uint64_t{1} << idx;
        }
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint64_t bit = std::uint64_t{1} << k;
            if (!(seen & bit) && !(optional_mask & bit))
                return missing_field(names[k]);
        }
        return ok_status();
    }
    if (v.kind == JsonValue::Kind::Array) {
        for (std::size_t k = 0; k < n; ++k) {
            if (k >= v.array.size())
                return invalid_length(k, expecting_len);
            TP_CHECK(convert(k, v.array[k]));
        }
        if (v.array.size() > n)
            return invalid_length(v.array.size(), elements_in_sequence(n));
        return ok_status();
    }
    return invalid_type(unexpected(v), expecting);
}

DStatus content_unit_variant(const JsonValue& v) {
    if (v.kind == JsonValue::Kind::Array && !v.array.empty())
        return invalid_length(v.array.size(), elements_in_sequence(0));
    return ok_status();
}

DResult<std::size_t> content_unit_enum(const JsonValue& v,
                                       std::span<const std::string_view> names) {
    const std::string* name = nullptr;
    const JsonValue* inner = nullptr;
    if (v.kind == JsonValue::Kind::String) {
        name = &v.s;
    } else if (v.kind == JsonValue::Kind::Object) {
        if (v.object.size() != 1)
            return invalid_value(kUnexpectedMap, expecting::kSingleKeyMap);
        name = &v.object[0].name;
        inner = &v.object[0].value;
    } else {
        return invalid_type(unexpected(v), expecting::kStringOrMap);
    }
    const std::size_t idx = find_name(names, *name);
    if (idx == names.size())
        return unknown_variant(*name, names);
    if (inner) {
        const bool unit = inner->kind == JsonValue::Kind::Null ||
                          (inner->kind == JsonValue::Kind::Object && inner->object.empty());
        if (!unit)
            return invalid_type(unexpected(*inner), expecting::kUnit);
    }
    return idx;
}

} // namespace tarno::protocol
