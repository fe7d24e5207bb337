#include "protocol/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace tarno::protocol {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;
constexpr std::uint8_t kPad = '=';

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t)
        v = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i)
        t[static_cast<std::uint8_t>(kAlphabet[i])] = i;
    return t;
}
constexpr auto kTable = make_table();

base::Error invalid_byte(std::size_t offset, std::uint8_t byte) {
    return base::Error(fmt::format("Invalid symbol {}, offset {}.", byte, offset));
}

} // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back(kAlphabet[n & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

// The order of the checks follows the reference engine (the Rust base64 crate,
// standard engine with canonical padding), so that the same error wins:
// 1. a length of 4n+1 whose last byte is neither "=" nor in the alphabet;
// 2. every byte of the complete quads before the last (possibly partial) quad;
// 3. the last quad: "=" too early or followed by a symbol, invalid symbols,
//    a lone symbol (length), non-canonical padding, leftover bits.
base::Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t len = text.size();
    const std::size_t rem = len % 4;

    if (rem == 1) {
        std::uint8_t last = in[len - 1];
        if (last != kPad && kTable[last] == kInvalid)
            return invalid_byte(len - 1, last);
    }
    std::size_t quads_len = len - rem;
    if (rem == 0)
        quads_len = quads_len >= 4 ? quads_len - 4 : 0;

    std::vector<std::uint8_t> out;
    out.reserve(len / 4 * 3 + 3);
    for (std::size_t i = 0; i < quads_len; i += 4) {
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            std::uint8_t v = kTable[in[i + k]];
            if (v == kInvalid)
                return invalid_byte(i + k, in[i + k]);
            n = (n << 6) | v;
        }
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }

    std::size_t morsel_count = 0;
    std::size_t padding = 0;
    std::size_t first_padding = 0;
    std::uint8_t last_symbol = 0;
    std::array<std::uint8_t, 4> morsels{};
    for (std::size_t k = 0; quads_len + k < len; ++k) {
        std::uint8_t b = in[quads_len + k];
        if (b == kPad) {
            if (k < 2)
                return invalid_byte(quads_len + k, b);
            if (padding == 0)
                first_padding = k;
            ++padding;
            continue;
        }
        if (padding > 0)
            return invalid_byte(quads_len + first_padding, kPad);
        last_symbol = b;
        std::uint8_t v = kTable[b];
        if (v == kInvalid)
            return invalid_byte(quads_len + k, b);
        morsels[morsel_count++] = v;
    }
    if (len != 0 && morsel_count < 2)
        return base::Error(fmt::format("Invalid input length: {}", quads_len + morsel_count));
    if ((padding + morsel_count) % 4 != 0)
        return base::Error("Invalid padding");

    const std::size_t leftover_bytes = morsel_count * 6 / 8;
    std::uint32_t num = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                        (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
    const std::uint32_t mask =
        leftover_bytes >= 4 ? 0 : (~std::uint32_t{0} >> (leftover_bytes * 8));
    if ((num & mask) != 0)
        return base::Error(fmt::format("Invalid last symbol {}, offset {}.", last_symbol,
                                       quads_len + morsel_count - 1));
    for (std::size_t k = 0; k < leftover_bytes; ++k)
        out.push_back(static_cast<std::uint8_t>(num >> (24 - 8 * k)));
    return out;
}

std::string base64_encode_unpadded(std::span<const std::uint8_t> bytes) {
    std::string out = base64_encode(bytes);
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    return out;
}

base::Result<std::vector<std::uint8_t>> base64_decode_unpadded(std::string_view text) {
    if (auto eq = text.find('='); eq != std::string_view::npos)
        return invalid_byte(eq, kPad);
    if (text.size() % 4 == 1)
        return base::Error(fmt::format("Invalid input length: {}", text.size()));
    std::string padded(text);
    padded.append((4 - text.size() % 4) % 4, '=');
    return base64_decode(padded);
}

} // namespace tarno::protocol
