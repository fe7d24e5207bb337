#pragma once
// The generic JSON value tree: what the first pass of an internally tagged
// message sets aside, and what a value read before its
// tag (ClipMessage) is stored as until the tag is known.

#include <cstdint>
#include <string>
#include <vector>

namespace tarno::protocol {

struct JsonMember;

struct JsonValue {
    enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };
    Kind kind = Kind::Null;
    bool b = false;
    std::uint64_t u = 0; // Kind::U64: a non-negative integer
    std::int64_t i = 0;  // Kind::I64: a negative integer
    double f = 0; // Kind::F64: a number with a fraction or an exponent, or out of integer range
    // Kind::F64 made from an integer beyond the 64-bit range (no fraction, no exponent): its
    // text, sign included. Such a value is still an integer in error texts.
    std::string integer_text;
    std::string s;
    std::vector<JsonValue> array;
    std::vector<JsonMember> object; // members in text order, repeats kept

    static JsonValue null();
    static JsonValue boolean(bool v);
    static JsonValue unsigned_int(std::uint64_t v);
    static JsonValue signed_int(std::int64_t v);
    static JsonValue floating(double v);
    static JsonValue string(std::string v);

    bool is_number() const { return kind == Kind::U64 || kind == Kind::I64 || kind == Kind::F64; }
    // An integer in the text, within 64 bits or beyond.
    bool is_integer() const {
        return kind == Kind::U64 || kind == Kind::I64 || !integer_text.empty();
    }
};

struct JsonMember {
    std::string name;
    JsonValue value;
};

inline JsonValue JsonValue::null() {
    return {};
}
inline JsonValue JsonValue::boolean(bool v) {
    JsonValue j;
    j.kind = Kind::Bool;
    j.b = v;
    return j;
}
inline JsonValue JsonValue::unsigned_int(std::uint64_t v) {
    JsonValue j;
    j.kind = Kind::U64;
    j.u = v;
    return j;
}
inline JsonValue JsonValue::signed_int(std::int64_t v) {
    JsonValue j;
    j.kind = Kind::I64;
    j.i = v;
    return j;
}
inline JsonValue JsonValue::floating(double v) {
    JsonValue j;
    j.kind = Kind::F64;
    j.f = v;
    return j;
}
inline JsonValue JsonValue::string(std::string v) {
    JsonValue j;
    j.kind = Kind::String;
    j.s = std::move(v);
    return j;
}

} // namespace tarno::protocol
