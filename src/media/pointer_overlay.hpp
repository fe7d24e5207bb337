#pragma once
// Draws the pointer into a captured picture, as a local screen shows it.

#include <cstdint>
#include <span>

namespace tarno::media {

// The pointer's picture: rows of 32-bit pixels, alpha in the top byte, then red, green,
// blue, the colours premultiplied by alpha.
struct PointerImage {
    std::span<const std::uint32_t> argb; // width x height pixels, rows packed
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Blends `pointer` over the B, G, R, X picture with its top-left pixel at (`left`, `top`)
// in the picture's coordinates; the parts outside the picture are left out.
void draw_pointer(std::span<std::uint8_t> bgrx, std::uint32_t width, std::uint32_t height,
                  std::uint32_t stride, const PointerImage& pointer, std::int64_t left,
                  std::int64_t top);

} // namespace tarno::media
