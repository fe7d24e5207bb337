#include "media/new_scene.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarno::media {

namespace {

constexpr std::size_t kBlock = 8;
constexpr std::uint32_t kMovedSad = 320;
constexpr std::size_t kLargeChangePercent = 80;
// Rows sampled to find a scroll: textured rows of the new picture found whole in the old one.
constexpr std::size_t kScrollSamples = 64;

std::uint32_t block_sad(const std::uint8_t* a, const std::uint8_t* b, std::size_t stride) {
#if defined(__SSE2__)
    auto rows = [stride](const std::uint8_t* p, std::size_t r) {
        const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + r * stride));
        const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + (r + 1) * stride));
        return _mm_unpacklo_epi64(lo, hi);
    };
    __m128i sum = _mm_setzero_si128();
    for (std::size_t r = 0; r < kBlock; r += 2)
        sum = _mm_add_epi64(sum, _mm_sad_epu8(rows(a, r), rows(b, r)));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(sum) +
                                      _mm_cvtsi128_si32(_mm_srli_si128(sum, 8)));
#else
    std::uint32_t sum = 0;
    for (std::size_t r = 0; r < kBlock; ++r)
        for (std::size_t c = 0; c < kBlock; ++c)
            sum += static_cast<std::uint32_t>(
                std::abs(int(a[r * stride + c]) - int(b[r * stride + c])));
    return sum;
#endif
}

std::uint64_t row_hash(const std::uint8_t* row, std::size_t width) {
    std::uint64_t h = 0x9e3779b97f4a7c15ull;
    std::size_t i = 0;
    for (; i + 8 <= width; i += 8) {
        std::uint64_t w;
        std::copy_n(row + i, 8, reinterpret_cast<std::uint8_t*>(&w));
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    for (; i < width; ++i)
        h = (h ^ row[i]) * 0x100000001b3ull;
    return h;
}

bool flat_row(const std::uint8_t* row, std::size_t width) {
    return std::all_of(row, row + width, [&](std::uint8_t v) { return v == row[0]; });
}

// The vertical shift that brings most sampled rows of `after` back to a row of `before` (a row
// of `before` seen twice says nothing), if any row is found at all.
std::optional<std::ptrdiff_t> scroll_shift(const std::uint8_t* before, const std::uint8_t* after,
                                           std::size_t width, std::size_t height) {
    std::unordered_map<std::uint64_t, std::ptrdiff_t> rows; // -1: more than once
    rows.reserve(height);
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* row = before + y * width;
        if (flat_row(row, width))
            continue;
        auto [it, fresh] = rows.emplace(row_hash(row, width), std::ptrdiff_t(y));
        if (!fresh)
            it->second = -1;
    }
    std::map<std::ptrdiff_t, std::size_t> votes;
    const std::size_t step = std::max<std::size_t>(1, height / kScrollSamples);
    for (std::size_t y = 0; y < height; y += step) {
        const std::uint8_t* row = after + y * width;
        if (flat_row(row, width))
            continue;
        if (auto it = rows.find(row_hash(row, width)); it != rows.end() && it->second >= 0)
            ++votes[it->second - std::ptrdiff_t(y)];
    }
    const auto best = std::max_element(votes.begin(), votes.end(),
                                       [](auto& a, auto& b) { return a.second < b.second; });
    if (best == votes.end() || best->first == 0)
        return std::nullopt;
    return best->first;
}

// Whether 80 % of the blocks moved, a block found unchanged `shift` rows down in `before` not
// counted; it stops as soon as the answer is known.
bool most_blocks_moved(const std::uint8_t* before, const std::uint8_t* after, std::size_t width,
                       std::size_t height, std::ptrdiff_t shift) {
    const std::size_t bw = width / kBlock, bh = height / kBlock, blocks = bw * bh;
    const std::size_t allowed_still = blocks - (blocks * kLargeChangePercent + 99) / 100;
    std::size_t still = 0;
    for (std::size_t by = 0; by < bh; ++by) {
        for (std::size_t bx = 0; bx < bw; ++bx) {
            const std::size_t x = bx * kBlock, y = by * kBlock;
            const std::uint8_t* cur = after + y * width + x;
            const std::uint32_t sad = block_sad(cur, before + y * width + x, width);
            bool moved = sad > kMovedSad;
            if (moved && shift != 0) {
                const std::ptrdiff_t from = std::ptrdiff_t(y) + shift;
                if (from >= 0 && std::size_t(from) + kBlock <= height &&
                    block_sad(cur, before + std::size_t(from) * width + x, width) == 0)
                    moved = false;
            }
            if (!moved && ++still > allowed_still)
                return false;
        }
    }
    return blocks > 0;
}

} // namespace

bool is_new_scene(std::span<const std::uint8_t> before, std::span<const std::uint8_t> after,
                  std::size_t width, std::size_t height) {
    if (before.size() < width * height || after.size() < width * height)
        return false;
    if (!most_blocks_moved(before.data(), after.data(), width, height, 0))
        return false;
    const auto shift = scroll_shift(before.data(), after.data(), width, height);
    return !shift || most_blocks_moved(before.data(), after.data(), width, height, *shift);
}

std::uint64_t luma_detail(std::span<const std::uint8_t> y, std::size_t width, std::size_t height) {
    if (y.size() < width * height)
        return 0;
    std::uint64_t sum = 0;
    for (std::size_t r = 0; r + 1 < height; ++r) {
        const std::uint8_t* row = y.data() + r * width;
        const std::uint8_t* next = row + width;
        std::uint32_t line = 0;
        for (std::size_t c = 0; c + 1 < width; ++c)
            line += static_cast<std::uint32_t>(std::abs(int(row[c + 1]) - int(row[c])) +
                                               std::abs(int(next[c]) - int(row[c])));
        sum += line;
    }
    return sum;
}

} // namespace tarno::media
