#include "protocol/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/utf8.hpp"
#include "protocol/decode_support.hpp"

namespace tarno::protocol {
namespace {

bool is_digit(std::uint8_t c) {
    return c >= '0' && c <= '9';
}

int hex_value(std::uint8_t c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void push_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

// u64 accumulation overflow test of serde_json: a * 10 + b > max.
bool overflows_u64(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return a >= max / 10 && (a > max / 10 || b > max % 10);
}
bool overflows_i32(std::int32_t a, std::int32_t b) {
    constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
    return a >= max / 10 && (a > max / 10 || b > max % 10);
}

} // namespace

DecodeError JsonReader::at(std::size_t index, std::string_view message) const {
    std::size_t line_start = 0;
    std::size_t line = 1;
    for (std::size_t k = 0; k < index; ++k) {
        if (s_[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    return DecodeError{std::string(message), line, index - line_start};
}

DecodeError JsonReader::error(std::string_view message) const {
    return at(i_, message);
}

DecodeError JsonReader::peek_error(std::string_view message) const {
    return at(std::min(s_.size(), i_ + 1), message);
}

DecodeError JsonReader::fix(DecodeError e) const {
    if (e.positioned())
        return e;
    return at(i_, e.message);
}

std::optional<std::uint8_t> JsonReader::parse_whitespace() {
    for (;;) {
        auto c = peek();
        if (c && (*c == ' ' || *c == '\n' || *c == '\t' || *c == '\r')) {
            eat();
            continue;
        }
        return c;
    }
}

DStatus JsonReader::end() {
    if (parse_whitespace())
        return peek_error(syntax::kTrailingCharacters);
    return ok_status();
}

DStatus JsonReader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        auto c = next();
        if (!c)
            return error(syntax::kEofValue);
        if (*c != static_cast<std::uint8_t>(expected))
            return error(syntax::kExpectedIdent);
    }
    return ok_status();
}

// Numbers follow serde_json's grammar and error positions; the value of a
// number with a fraction or an exponent, or of an integer beyond 64 bits, is the
// correctly rounded double of its decimal text (std::from_chars).
// Choice: "-0" is the float -0.0 (as serde_json reads it), so an integer field
// given -0 is "invalid type: floating point `-0.0`, expected …".
DResult<JsonValue> JsonReader::parse_integer(bool positive) {
    const std::size_t start = i_; // first digit
    auto c = next();
    if (!c)
        return error(syntax::kEofValue);
    std::uint64_t significand = 0;
    bool long_integer = false;
    if (*c == '0') {
        if (is_digit(peek_or_null()))
            return peek_error(syntax::kInvalidNumber);
    } else if (*c >= '1' && *c <= '9') {
        significand = *c - '0';
        while (is_digit(peek_or_null())) {
            const std::uint64_t digit = peek_or_null() - '0';
            eat();
            if (long_integer)
                continue;
            if (overflows_u64(significand, digit))
                long_integer = true;
            else
                significand = significand * 10 + digit;
        }
    } else {
        return error(syntax::kInvalidNumber);
    }
    const std::uint8_t n = peek_or_null();
    if (n == '.' || n == 'e' || n == 'E')
        return parse_fraction_and_exponent(start, positive, significand == 0 && !long_integer);
    // Beyond the 64-bit range: a double for the fields that take any number, and the text
    // for the errors of the integer fields, which report it as an integer out of range.
    auto beyond_64_bits = [&]() -> DResult<JsonValue> {
        TP_TRY(JsonValue v, parse_fraction_and_exponent(start, positive, false));
        v.integer_text =
            std::string(positive ? "" : "-") + std::string(s_.substr(start, i_ - start));
        return v;
    };
    if (long_integer)
        return beyond_64_bits();
    if (positive)
        return JsonValue::unsigned_int(significand);
    const auto neg = static_cast<std::int64_t>(0 - significand);
    // -0 becomes the float -0.0; below i64::MIN is beyond 64 bits.
    if (neg >= 0 && significand == 0)
        return JsonValue::floating(-0.0);
    if (neg >= 0)
        return beyond_64_bits();
    return JsonValue::signed_int(neg);
}

DResult<JsonValue> JsonReader::parse_fraction_and_exponent(std::size_t start, bool positive,
                                                           bool all_zero) {
    if (peek_or_null() == '.') {
        eat();
        std::size_t count = 0;
        while (is_digit(peek_or_null())) {
            if (peek_or_null() != '0')
                all_zero = false;
            eat();
            ++count;
        }
        if (count == 0) {
            if (peek())
                return peek_error(syntax::kInvalidNumber);
            return peek_error(syntax::kEofValue);
        }
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
        eat();
        bool positive_exp = true;
        if (peek_or_null() == '+') {
            eat();
        } else if (peek_or_null() == '-') {
            eat();
            positive_exp = false;
        }
        auto c = next();
        if (!c)
            return error(syntax::kEofValue);
        if (!is_digit(*c))
            return error(syntax::kInvalidNumber);
        std::int32_t exp = *c - '0';
        while (is_digit(peek_or_null())) {
            const std::int32_t digit = peek_or_null() - '0';
            eat();
            if (overflows_i32(exp, digit)) {
                if (!all_zero && positive_exp)
                    return error(syntax::kNumberOutOfRange);
                while (is_digit(peek_or_null()))
                    eat();
                return JsonValue::floating(positive ? 0.0 : -0.0);
            }
            exp = exp * 10 + digit;
        }
    }
    double value = 0;
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    auto res = std::from_chars(first, last, value);
    if (res.ec == std::errc::result_out_of_range) {
        // Overflow or underflow: decide by the decimal magnitude.
        long long magnitude = 0; // exponent of the leading nonzero digit
        std::string_view text(first, static_cast<std::size_t>(last - first));
        std::size_t epos = text.find_first_of("eE");
        std::string_view mant = text.substr(0, epos);
        long long exp10 = 0;
        if (epos != std::string_view::npos) {
            std::string_view e = text.substr(epos + 1);
            bool neg = false;
            if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
                neg = e[0] == '-';
                e.remove_prefix(1);
            }
            std::from_chars(e.data(), e.data() + e.size(), exp10);
            if (neg)
                exp10 = -exp10;
        }
        std::size_t dot = mant.find('.');
        std::string_view int_part = mant.substr(0, dot);
        if (int_part != "0") {
            magnitude = static_cast<long long>(int_part.size()) - 1 + exp10;
        } else {
            std::string_view frac =
                dot == std::string_view::npos ? std::string_view{} : mant.substr(dot + 1);
            std::size_t nz = frac.find_first_not_of('0');
            magnitude = -static_cast<long long>(nz + 1) + exp10;
        }
        if (!all_zero && magnitude > 0)
            return error(syntax::kNumberOutOfRange);
        value = 0;
    } else if (std::isinf(value)) {
        return error(syntax::kNumberOutOfRange);
    }
    return JsonValue::floating(positive ? value : -value);
}

DResult<std::uint16_t> JsonReader::decode_hex_escape() {
    if (i_ + 4 > s_.size()) {
        i_ = s_.size();
        return error(syntax::kEofString);
    }
    std::uint16_t n = 0;
    for (int k = 0; k < 4; ++k) {
        const int v = hex_value(static_cast<std::uint8_t>(s_[i_]));
        ++i_;
        if (v < 0)
            return error(syntax::kInvalidEscape);
        n = static_cast<std::uint16_t>((n << 4) + v);
    }
    return n;
}

DStatus JsonReader::parse_escape(std::string& out) {
    auto c = next();
    if (!c)
        return error(syntax::kEofString);
    switch (*c) {
    case '"':
        out.push_back('"');
        return ok_status();
    case '\\':
        out.push_back('\\');
        return ok_status();
    case '/':
        out.push_back('/');
        return ok_status();
    case 'b':
        out.push_back('\b');
        return ok_status();
    case 'f':
        out.push_back('\f');
        return ok_status();
    case 'n':
        out.push_back('\n');
        return ok_status();
    case 'r':
        out.push_back('\r');
        return ok_status();
    case 't':
        out.push_back('\t');
        return ok_status();
    case 'u':
        break;
    default:
        return error(syntax::kInvalidEscape);
    }
    TP_TRY(std::uint16_t n1, decode_hex_escape());
    if (n1 >= 0xdc00 && n1 <= 0xdfff)
        return error(syntax::kLoneSurrogate);
    if (n1 < 0xd800 || n1 > 0xdbff) {
        push_utf8(out, n1);
        return ok_status();
    }
    for (char expected : {'\\', 'u'}) {
        auto p = peek();
        if (!p)
            return error(syntax::kEofString);
        eat();
        if (*p != static_cast<std::uint8_t>(expected))
            return error(syntax::kUnexpectedEndOfHex);
    }
    TP_TRY(std::uint16_t n2, decode_hex_escape());
    if (n2 < 0xdc00 || n2 > 0xdfff)
        return error(syntax::kLoneSurrogate);
    push_utf8(out, ((static_cast<std::uint32_t>(n1 - 0xd800) << 10) | (n2 - 0xdc00)) + 0x10000);
    return ok_status();
}

// The cursor stands after the opening quotation mark.
DResult<std::string> JsonReader::parse_str() {
    std::string out;
    for (;;) {
        std::size_t run = i_;
        while (run < s_.size()) {
            const auto c = static_cast<std::uint8_t>(s_[run]);
            if (c == '"' || c == '\\' || c < 0x20)
                break;
            ++run;
        }
        out.append(s_.substr(i_, run - i_));
        i_ = run;
        if (i_ == s_.size())
            return error(syntax::kEofString);
        const auto c = static_cast<std::uint8_t>(s_[i_]);
        ++i_;
        if (c == '"') {
            if (!base::valid_utf8(out))
                return error(syntax::kInvalidUnicode);
            return out;
        }
        if (c == '\\') {
            TP_CHECK(parse_escape(out));
            continue;
        }
        return error(syntax::kControlCharacter);
    }
}

DResult<std::optional<std::string>> JsonReader::next_key(bool& first) {
    auto peek = parse_whitespace();
    if (!peek)
        return peek_error(syntax::kEofObject);
    if (*peek == '}')
        return std::optional<std::string>{};
    if (first) {
        first = false;
        if (*peek != '"')
            return peek_error(syntax::kKeyMustBeString);
    } else if (*peek == ',') {
        eat();
        auto p = parse_whitespace();
        if (!p)
            return peek_error(syntax::kEofValue);
        if (*p == '}')
            return peek_error(syntax::kTrailingComma);
        if (*p != '"')
            return peek_error(syntax::kKeyMustBeString);
    } else {
        return peek_error(syntax::kExpectedObjectCommaOrEnd);
    }
    eat();
    TP_TRY(std::string key, parse_str());
    return std::optional<std::string>(std::move(key));
}

DStatus JsonReader::parse_object_colon() {
    auto peek = parse_whitespace();
    if (!peek)
        return peek_error(syntax::kEofObject);
    if (*peek != ':')
        return peek_error(syntax::kExpectedColon);
    eat();
    return ok_status();
}

DResult<bool> JsonReader::has_next_element(bool& first) {
    auto peek = parse_whitespace();
    if (!peek)
        return peek_error(syntax::kEofList);
    if (*peek == ']')
        return false;
    if (first) {
        first = false;
        return true;
    }
    if (*peek != ',')
        return peek_error(syntax::kExpectedListCommaOrEnd);
    eat();
    auto p = parse_whitespace();
    if (!p)
        return peek_error(syntax::kEofValue);
    if (*p == ']')
        return peek_error(syntax::kTrailingComma);
    return true;
}

DStatus JsonReader::end_seq() {
    auto peek = parse_whitespace();
    if (!peek)
        return peek_error(syntax::kEofList);
    if (*peek == ']') {
        eat();
        return ok_status();
    }
    if (*peek == ',') {
        eat();
        auto p = parse_whitespace();
        if (p && *p == ']')
            return peek_error(syntax::kTrailingComma);
    }
    return peek_error(syntax::kTrailingCharacters);
}

DStatus JsonReader::end_map() {
    auto peek = parse_whitespace();
    if (!peek)
        return peek_error(syntax::kEofObject);
    if (*peek == '}') {
        eat();
        return ok_status();
    }
    if (*peek == ',')
        return peek_error(syntax::kTrailingComma);
    return peek_error(syntax::kTrailingCharacters);
}

DResult<JsonValue> JsonReader::parse_any() {
    auto peek = parse_whitespace();
    if (!peek)
        return peek_error(syntax::kEofValue);
    switch (*peek) {
    case 'n':
        eat();
        TP_CHECK(parse_ident("ull"));
        return JsonValue::null();
    case 't':
        eat();
        TP_CHECK(parse_ident("rue"));
        return JsonValue::boolean(true);
    case 'f':
        eat();
        TP_CHECK(parse_ident("alse"));
        return JsonValue::boolean(false);
    case '-':
        eat();
        return parse_integer(false);
    case '"': {
        eat();
        TP_TRY(std::string s, parse_str());
        return JsonValue::string(std::move(s));
    }
    case '[':
    case '{': {
        JsonValue v;
        TP_CHECK(deserialize_container(
            "any valid JSON value",
            [&]() -> DStatus {
                v.kind = JsonValue::Kind::Object;
                bool first = true;
                for (;;) {
                    TP_TRY(auto key, next_key(first));
                    if (!key)
                        return ok_status();
                    TP_CHECK(parse_object_colon());
                    TP_TRY(JsonValue member, parse_any());
                    v.object.push_back(JsonMember{std::move(*key), std::move(member)});
                }
            },
            [&]() -> DStatus {
                v.kind = JsonValue::Kind::Array;
                bool first = true;
                for (;;) {
                    TP_TRY(bool more, has_next_element(first));
                    if (!more)
                        return ok_status();
                    TP_TRY(JsonValue element, parse_any());
                    v.array.push_back(std::move(element));
                }
            }));
        return v;
    }
    default:
        if (is_digit(*peek))
            return parse_integer(true);
        return peek_error(syntax::kExpectedValue);
    }
}

DecodeError JsonReader::peek_invalid_type(std::string_view expecting) {
    DecodeError err;
    switch (peek_or_null()) {
    case 'n': {
        eat();
        if (auto r = parse_ident("ull"); !r.ok())
            return std::move(r).error();
        err = invalid_type("null", expecting);
        break;
    }
    case 't': {
        eat();
        if (auto r = parse_ident("rue"); !r.ok())
            return std::move(r).error();
        err = invalid_type("boolean `true`", expecting);
        break;
    }
    case 'f': {
        eat();
        if (auto r = parse_ident("alse"); !r.ok())
            return std::move(r).error();
        err = invalid_type("boolean `false`", expecting);
        break;
    }
    case '-': {
        eat();
        auto r = parse_integer(false);
        if (!r.ok())
            return std::move(r).error();
        err = invalid_type(unexpected(r.value()), expecting);
        break;
    }
    case '"': {
        eat();
        auto r = parse_str();
        if (!r.ok())
            return std::move(r).error();
        err = invalid_type(unexpected_string(r.value()), expecting);
        break;
    }
    case '[':
        err = invalid_type(kUnexpectedSeq, expecting);
        break;
    case '{':
        err = invalid_type(kUnexpectedMap, expecting);
        break;
    default:
        if (is_digit(peek_or_null())) {
            auto r = parse_integer(true);
            if (!r.ok())
                return std::move(r).error();
            err = invalid_type(unexpected(r.value()), expecting);
            break;
        }
        return peek_error(syntax::kExpectedValue);
    }
    return fix(std::move(err));
}

DResult<std::string> JsonReader::deserialize_string(std::string_view expecting) {
    auto peek = parse_whitespace();
    if (!peek)
        return peek_error(syntax::kEofValue);
    if (*peek != '"')
        return peek_invalid_type(expecting);
    eat();
    return parse_str();
}

DResult<bool> JsonReader::deserialize_bool(std::string_view expecting) {
    auto peek = parse_whitespace();
    if (!peek)
        return peek_error(syntax::kEofValue);
    if (*peek == 't') {
        eat();
        TP_CHECK(parse_ident("rue"));
        return true;
    }
    if (*peek == 'f') {
        eat();
        TP_CHECK(parse_ident("alse"));
        return false;
    }
    return peek_invalid_type(expecting);
}

DResult<JsonValue> JsonReader::deserialize_number(std::string_view expecting) {
    auto peek = parse_whitespace();
    if (!peek)
        return peek_error(syntax::kEofValue);
    if (*peek == '-') {
        eat();
        return parse_integer(false);
    }
    if (is_digit(*peek))
        return parse_integer(true);
    return peek_invalid_type(expecting);
}

DResult<std::uint64_t> JsonReader::deserialize_unsigned(std::uint64_t max,
                                                        std::string_view expecting) {
    TP_TRY(JsonValue n, deserialize_number(expecting));
    auto converted = content_unsigned(n, max, expecting);
    if (!converted.ok())
        return fix(std::move(converted).error());
    return converted.value();
}

DStatus JsonReader::deserialize_unit_only(std::string_view expecting) {
    auto peek = parse_whitespace();
    if (!peek)
        return peek_error(syntax::kEofValue);
    if (*peek == 'n') {
        eat();
        return parse_ident("ull");
    }
    return deserialize_container(
        expecting, [&]() -> DStatus { return invalid_type(kUnexpectedMap, expecting); },
        [&]() -> DStatus { return invalid_type(kUnexpectedSeq, expecting); });
}

// A skipped value is read like any other, with the same checks, texts and nesting limit;
// only its value is dropped.
DStatus JsonReader::ignore_value() {
    TP_TRY(JsonValue dropped, parse_any());
    (void)dropped;
    return ok_status();
}

} // namespace tarno::protocol
