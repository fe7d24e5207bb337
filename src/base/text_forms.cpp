#include "base/text_forms.hpp"

#include <cctype>

#include <fmt/format.h>

namespace tarno::base {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    return out;
}

std::string colon_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 3);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            out.push_back(':');
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0xF]);
    }
    return out;
}

std::string format_triplet(std::uint32_t n) {
    return fmt::format("{:03} {:03} {:03}", n / 1'000'000, (n / 1000) % 1000, n % 1000);
}

std::string lower_case(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace tarno::base
