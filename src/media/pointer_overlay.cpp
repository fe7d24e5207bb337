#include "media/pointer_overlay.hpp"

#include <algorithm>

namespace tarno::media {

namespace {

// Source over destination with a premultiplied source, rounded to nearest.
std::uint8_t over(std::uint32_t src, std::uint8_t dst, std::uint32_t alpha) {
    return static_cast<std::uint8_t>(
        std::min<std::uint32_t>(255, src + (std::uint32_t{dst} * (255 - alpha) + 127) / 255));
}

} // namespace

void draw_pointer(std::span<std::uint8_t> bgrx, std::uint32_t width, std::uint32_t height,
                  std::uint32_t stride, const PointerImage& pointer, std::int64_t left,
                  std::int64_t top) {
    const std::int64_t x0 = std::max<std::int64_t>(left, 0);
    const std::int64_t y0 = std::max<std::int64_t>(top, 0);
    const std::int64_t x1 = std::min<std::int64_t>(left + pointer.width, width);
    const std::int64_t y1 = std::min<std::int64_t>(top + pointer.height, height);
    for (std::int64_t y = y0; y < y1; ++y) {
        const std::uint32_t* src = pointer.argb.data() + (y - top) * pointer.width - left;
        std::uint8_t* row = bgrx.data() + static_cast<std::size_t>(y) * stride;
        for (std::int64_t x = x0; x < x1; ++x) {
            const std::uint32_t p = src[x];
            const std::uint32_t a = p >> 24;
            if (a == 0 && (p & 0xffffff) == 0)
                continue;
            std::uint8_t* px = row + x * 4;
            px[0] = over(p & 0xff, px[0], a);
            px[1] = over((p >> 8) & 0xff, px[1], a);
            px[2] = over((p >> 16) & 0xff, px[2], a);
        }
    }
}

} // namespace tarno::media
