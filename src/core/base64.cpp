#include "core/base64.hpp"

#include <array>
#include <fmt/format.h>

namespace tarno::core {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_values() {
    std::array<std::uint8_t, 256> values{};
    values.fill(kInvalid);
    for (std::uint8_t i = 0; i < 64; ++i)
        values[static_cast<unsigned char>(kAlphabet[i])] = i;
    return values;
}
constexpr auto kValues = make_values();

std::string encode(std::span<const std::uint8_t> bytes, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        out.push_back(kAlphabet[n >> 18]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back(kAlphabet[n & 63]);
    }
    const size_t rest = bytes.size() - i;
    if (rest == 0)
        return out;
    std::uint32_t n = bytes[i] << 16;
    if (rest == 2)
        n |= bytes[i + 1] << 8;
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    if (rest == 2)
        out.push_back(kAlphabet[(n >> 6) & 63]);
    if (pad)
        out.append(3 - rest, '=');
    return out;
}

// Decodes symbols only; padding has been taken off by the caller.
base::Result<std::vector<std::uint8_t>> decode_symbols(std::string_view text) {
    if (text.size() % 4 == 1)
        return base::Error("invalid base64 length");
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const std::uint8_t v = kValues[static_cast<unsigned char>(text[i])];
        if (v == kInvalid) {
            return base::Error(fmt::format("invalid base64 byte {}, offset {}",
                                           static_cast<unsigned char>(text[i]), i));
        }
        acc = (acc << 6 | v) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    // Leftover bits must be zero, or two texts would decode to the same bytes.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        return base::Error(fmt::format("invalid base64 last symbol, offset {}", text.size() - 1));
    }
    return out;
}

} // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    return encode(bytes, true);
}

std::string base64_encode_unpadded(std::span<const std::uint8_t> bytes) {
    return encode(bytes, false);
}

base::Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return base::Error("invalid base64 length");
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=')
        ++pad;
    const std::string_view symbols = text.substr(0, text.size() - pad);
    // A third "=" or one inside the text shows up as an invalid byte below.
    return decode_symbols(symbols);
}

base::Result<std::vector<std::uint8_t>> base64_decode_unpadded(std::string_view text) {
    return decode_symbols(text);
}

} // namespace tarno::core
