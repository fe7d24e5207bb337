#include "core/phc.hpp"

#include <algorithm>

namespace tarno::core {

namespace {

constexpr size_t kMaxIdLength = 32;
constexpr size_t kMaxNameLength = 32;
constexpr size_t kMaxValueLength = 64;
constexpr size_t kMaxFields = 5;

bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}
bool is_b64_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '.' || c == '-';
}
bool is_digits(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    for (size_t start = 0;;) {
        const size_t end = text.find(sep, start);
        out.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            return out;
        start = end + 1;
    }
}

base::Status parse_params(std::string_view field, PhcText& out) {
    for (std::string_view pair : split(field, ',')) {
        const size_t eq = pair.find('=');
        if (eq == std::string_view::npos)
            return base::Error("invalid parameter");
        const std::string_view name = pair.substr(0, eq);
        const std::string_view value = pair.substr(eq + 1);
        if (name.empty() || name.size() > kMaxNameLength ||
            !std::ranges::all_of(name, is_id_char) || value.empty() ||
            value.size() > kMaxValueLength || !std::ranges::all_of(value, is_b64_char)) {
            return base::Error("invalid parameter");
        }
        if (std::ranges::any_of(out.params, [&](const auto& p) { return p.first == name; })) {
            return base::Error("duplicate parameter");
        }
        out.params.emplace_back(name, value);
    }
    return {};
}

} // namespace

base::Result<PhcText> parse_phc(std::string_view text) {
    if (!text.starts_with('$'))
        return base::Error("missing leading $");
    const auto fields = split(text.substr(1), '$');
    if (fields.size() > kMaxFields)
        return base::Error("too many fields");
    if (std::ranges::any_of(fields, [](std::string_view f) { return f.empty(); })) {
        return base::Error("empty field");
    }

    PhcText out;
    size_t i = 0;
    const std::string_view id = fields[i++];
    if (id.size() > kMaxIdLength || !std::ranges::all_of(id, is_id_char)) {
        return base::Error("invalid algorithm identifier");
    }
    out.id = id;

    if (i < fields.size() && fields[i].starts_with("v=")) {
        const std::string_view digits = fields[i++].substr(2);
        if (!is_digits(digits) || digits.size() > 10)
            return base::Error("invalid version");
        out.version = std::string(digits);
    }
    if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
        TARNO_CHECK(parse_params(fields[i++], out));
    }
    if (i < fields.size()) {
        const std::string_view salt = fields[i++];
        if (!std::ranges::all_of(salt, is_b64_char))
            return base::Error("invalid salt");
        out.salt = std::string(salt);
    }
    if (i < fields.size()) {
        const std::string_view hash = fields[i++];
        if (!std::ranges::all_of(hash, is_b64_char))
            return base::Error("invalid hash");
        out.hash = std::string(hash);
    }
    if (i < fields.size())
        return base::Error("too many fields");
    return out;
}

} // namespace tarno::core
