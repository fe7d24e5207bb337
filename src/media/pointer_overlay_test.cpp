#include "media/pointer_overlay.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarno::media {
namespace {

// A 4x3 picture of grey 100 (stride with 4 bytes of padding) under a 2x2 pointer.
struct Case {
    const char* what;
    std::uint32_t argb; // every pointer pixel
    std::int64_t left, top;
    std::vector<std::uint8_t> row0, row1, row2; // B of each pixel per row (G, R alike)
};

TEST(DrawPointer, BlendsPremultipliedPixelsAndClipsAtTheEdges) {
    const Case cases[] = {
        {"opaque",
         0xff'c8c8c8,
         1,
         1,
         {100, 100, 100, 100},
         {100, 200, 200, 100},
         {100, 200, 200, 100}},
        {"transparent",
         0x00'000000,
         1,
         1,
         {100, 100, 100, 100},
         {100, 100, 100, 100},
         {100, 100, 100, 100}},
        // Half alpha over 100: 64 + 100 * 127 / 255 = 64 + 50.
        {"half",
         0x80'404040,
         0,
         0,
         {114, 114, 100, 100},
         {114, 114, 100, 100},
         {100, 100, 100, 100}},
        {"clipped top left",
         0xff'000000,
         -1,
         -1,
         {0, 100, 100, 100},
         {100, 100, 100, 100},
         {100, 100, 100, 100}},
        {"clipped bottom right",
         0xff'000000,
         3,
         2,
         {100, 100, 100, 100},
         {100, 100, 100, 100},
         {100, 100, 100, 0}},
        {"outside",
         0xff'000000,
         4,
         0,
         {100, 100, 100, 100},
         {100, 100, 100, 100},
         {100, 100, 100, 100}},
    };
    constexpr std::uint32_t kStride = 4 * 4 + 4;
    for (const Case& c : cases) {
        std::vector<std::uint8_t> picture(kStride * 3, 100);
        const std::vector<std::uint32_t> argb(4, c.argb);
        draw_pointer(picture, 4, 3, kStride, PointerImage{argb, 2, 2}, c.left, c.top);
        const std::vector<std::uint8_t>* rows[] = {&c.row0, &c.row1, &c.row2};
        for (std::uint32_t y = 0; y < 3; ++y)
            for (std::uint32_t x = 0; x < 4; ++x)
                for (std::uint32_t ch = 0; ch < 3; ++ch)
                    EXPECT_EQ(picture[y * kStride + x * 4 + ch], (*rows[y])[x])
                        << c.what << " at " << x << "," << y;
        // The fourth byte and the row padding are left alone.
        for (std::uint32_t y = 0; y < 3; ++y) {
            EXPECT_EQ(picture[y * kStride + 3], 100) << c.what;
            EXPECT_EQ(picture[y * kStride + 16], 100) << c.what;
        }
    }
}

} // namespace
} // namespace tarno::media
