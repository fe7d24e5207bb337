#include "media/yuv.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tarno::media {
namespace {

using Path = I420Frame::Path;

std::vector<Path> paths() {
    std::vector<Path> out{Path::scalar};
    if (I420Frame::path_supported(Path::avx2))
        out.push_back(Path::avx2);
    return out;
}

const char* name(Path p) {
    return p == Path::scalar ? "scalar" : "avx2";
}

// A width x height frame of one colour, rows padded to `stride`.
std::vector<std::uint8_t> solid(std::size_t width, std::size_t height, std::size_t stride,
                                std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t a) {
    std::vector<std::uint8_t> px(height * stride, 0xee);
    for (std::size_t j = 0; j < height; ++j)
        for (std::size_t x = 0; x < width; ++x) {
            std::uint8_t* p = &px[j * stride + 4 * x];
            p[0] = b, p[1] = g, p[2] = r, p[3] = a;
        }
    return px;
}

bool all_equal(std::span<const std::uint8_t> plane, std::uint8_t value) {
    return std::all_of(plane.begin(), plane.end(), [&](std::uint8_t b) { return b == value; });
}

TEST(I420Frame, ReferenceColours) {
    struct Case {
        const char* name;
        std::uint8_t b, g, r;
        std::uint8_t y, u, v;
    } cases[] = {
        {"black", 0, 0, 0, 16, 128, 128},       {"white", 255, 255, 255, 235, 127, 128},
        {"grey", 128, 128, 128, 125, 128, 127}, {"red", 0, 0, 255, 62, 102, 239},
        {"green", 0, 255, 0, 172, 41, 26},      {"blue", 255, 0, 0, 31, 239, 117},
    };
    // 34 x 4 reaches both the vector body (16 pixels) and the scalar tail.
    for (Path path : paths())
        for (const auto& c : cases)
            for (std::uint8_t alpha : {0, 255}) {
                I420Frame f(34, 4);
                f.fill_from_bgra(solid(34, 4, 34 * 4, c.b, c.g, c.r, alpha), 34 * 4, path);
                SCOPED_TRACE(testing::Message() << name(path) << " " << c.name << " a=" << +alpha);
                EXPECT_TRUE(all_equal(f.y(), c.y));
                EXPECT_TRUE(all_equal(f.u(), c.u));
                EXPECT_TRUE(all_equal(f.v(), c.v));
            }
}

TEST(I420Frame, OddSizesAndDegenerateShapes) {
    // 3 x 3: one chroma sample from the top-left block; the third column and row are luma only.
    std::vector<std::uint8_t> px = solid(3, 3, 12, 0, 0, 0, 0);
    for (std::size_t j = 0; j < 3; ++j)
        px[j * 12 + 8 + 2] = 255; // third column red
    for (std::size_t x = 0; x < 3; ++x)
        px[2 * 12 + 4 * x + 1] = 255; // third row green
    for (Path path : paths()) {
        I420Frame f(3, 3);
        f.fill_from_bgra(px, 12, path);
        EXPECT_EQ(std::vector<std::uint8_t>(f.y().begin(), f.y().end()),
                  (std::vector<std::uint8_t>{16, 16, 62, 16, 16, 62, 172, 172, 219}));
        EXPECT_EQ(f.u().size(), 1u);
        EXPECT_EQ(f.u()[0], 128);
        EXPECT_EQ(f.v()[0], 128);

        for (auto [w, h] : {std::pair<std::size_t, std::size_t>{1, 5}, {5, 1}}) {
            I420Frame line(w, h);
            line.fill_from_bgra(solid(w, h, 4 * w, 255, 255, 255, 0), 4 * w, path);
            EXPECT_TRUE(line.u().empty());
            EXPECT_TRUE(all_equal(line.y(), 235));
        }
        I420Frame empty(4, 0);
        empty.fill_from_bgra({}, 16, path); // nothing to read
    }
}

// Every path, every shape: the bytes of the scalar definition, and the padding and
// alpha bytes have no influence.
TEST(I420Frame, VectorMatchesScalarOnRandomFrames) {
    std::mt19937 rng(7);
    struct Shape {
        std::size_t width, height, pad;
    } shapes[] = {{1920, 8, 0}, {1367, 9, 12}, {17, 3, 4}, {16, 2, 0}, {33, 5, 64}};
    for (const auto& s : shapes) {
        const std::size_t stride = 4 * s.width + s.pad;
        std::vector<std::uint8_t> px(s.height * stride);
        for (auto& b : px)
            b = static_cast<std::uint8_t>(rng());
        // The same colours, other alpha and padding bytes.
        std::vector<std::uint8_t> other = px;
        for (std::size_t i = 0; i < other.size(); ++i)
            if (i % stride >= 4 * s.width || i % 4 == 3)
                other[i] = static_cast<std::uint8_t>(rng());

        I420Frame want(s.width, s.height);
        want.fill_from_bgra(px, stride, Path::scalar);
        for (Path path : paths()) {
            I420Frame got(s.width, s.height);
            got.fill_from_bgra(other, stride, path);
            SCOPED_TRACE(testing::Message() << name(path) << " " << s.width << "x" << s.height);
            EXPECT_TRUE(std::ranges::equal(got.y(), want.y()));
            EXPECT_TRUE(std::ranges::equal(got.u(), want.u()));
            EXPECT_TRUE(std::ranges::equal(got.v(), want.v()));
        }
    }
}

// Luma depends on one pixel only, so every colour can be checked: 4096 x 4096 pixels.
// Chroma of uniform 2x2 blocks covers the extremes of the block sums.
TEST(I420Frame, VectorMatchesScalarOnEveryColour) {
    if (!I420Frame::path_supported(Path::avx2))
        GTEST_SKIP() << "no AVX2";
    const std::size_t w = 4096, h = 4096;
    std::vector<std::uint8_t> px(w * h * 4);
    for (std::uint32_t c = 0; c < w * h; ++c) {
        px[4 * c] = static_cast<std::uint8_t>(c);
        px[4 * c + 1] = static_cast<std::uint8_t>(c >> 8);
        px[4 * c + 2] = static_cast<std::uint8_t>(c >> 16);
    }
    I420Frame want(w, h), got(w, h);
    want.fill_from_bgra(px, 4 * w, Path::scalar);
    got.fill_from_bgra(px, 4 * w, Path::avx2);
    EXPECT_TRUE(std::ranges::equal(got.y(), want.y()));
    EXPECT_TRUE(std::ranges::equal(got.u(), want.u()));
    EXPECT_TRUE(std::ranges::equal(got.v(), want.v()));
}

TEST(I420FrameDeathTest, RefusesBadStrideAndShortSource) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    I420Frame f(8, 2);
    const std::vector<std::uint8_t> px(64);
    EXPECT_DEATH(f.fill_from_bgra(px, 28), "assertion failed: stride >= self.width \\* 4");
    EXPECT_DEATH(f.fill_from_bgra(px, 34), "stride % 4 == 0");
    EXPECT_DEATH(f.fill_from_bgra(std::span(px).first(63), 32), "out of range");
}

} // namespace
} // namespace tarno::media
