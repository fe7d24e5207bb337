#include "protocol/debug_text.hpp"

#include <cstdint>

#include "base/utf8.hpp"

#include <fmt/format.h>

namespace tarno::protocol {
namespace {

bool escaped_code_point(std::uint32_t c) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
        return true;
    if (c == 0xad)
        return true;
    if (c >= 0x300 && c <= 0x36f)
        return true;
    if ((c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) ||
        (c >= 0x2060 && c <= 0x206f))
        return true;
    if (c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb) || c == 0xfffe || c == 0xffff)
        return true;
    if (c >= 0xe000 && c <= 0xf8ff)
        return true;
    if (c >= 0x30000 && c < 0xe0000 && !(c >= 0x30000 && c <= 0x3134f))
        return true;
    if (c >= 0xe0000 && c <= 0xe0fff)
        return true; // tags and variation selectors supplement
    if (c >= 0xf0000)
        return true; // supplementary private use
    return false;
}

} // namespace

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const base::Utf8Step step = base::decode_utf8(text.substr(i));
        if (!step.valid) {
            out += "\\u{fffd}";
            ++i;
            continue;
        }
        const std::uint32_t cp = step.code_point;
        const std::size_t len = step.length;
        switch (cp) {
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case 0:
            out += "\\0";
            break;
        default:
            if (escaped_code_point(cp))
                out += fmt::format("\\u{{{:x}}}", cp);
            else
                out.append(text.substr(i, len));
        }
        i += len;
    }
    out.push_back('"');
    return out;
}

} // namespace tarno::protocol
