#include "media/input.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace tarno::media {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

TEST(InputMaths, SaturatingConversionAndRounding) {
    struct Case {
        float v;
        std::int32_t saturated;
        std::int32_t rounded;
    };
    const Case cases[] = {
        {0.0f, 0, 0},
        {0.4f, 0, 0},
        {0.49999997f, 0, 0}, // floor(v + 0.5) would give 1
        {0.5f, 0, 1},
        {-0.5f, 0, -1},
        {1.9f, 1, 2},
        {2.5f, 2, 3},
        {-1.6f, -1, -2},
        {-2.5f, -2, -3},
        {2147483520.0f, 2147483520, 2147483520},
        {2147483648.0f, kMax, kMax},
        {1e20f, kMax, kMax},
        {-2147483648.0f, kMin, kMin},
        {-1e20f, kMin, kMin},
        {kInf, kMax, kMax},
        {-kInf, kMin, kMin},
        {kNaN, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(saturate_to_i32(c.v), c.saturated) << c.v;
        EXPECT_EQ(round_to_i32(c.v), c.rounded) << c.v;
    }
}

TEST(InputMaths, AxisPixel) {
    struct Case {
        float coord;
        std::int32_t extent;
        std::int32_t origin;
        std::int32_t pixel;
    };
    const Case cases[] = {
        {0.5f, 1920, 0, 960}, // 959.5 rounds away from zero
        {1.0f, 1920, 0, 1919},
        {1.7f, 1920, 0, 1919},
        {-0.2f, 1920, 0, 0},
        {kNaN, 1920, 0, 0},
        {kInf, 1920, 0, 1919},
        {-kInf, 1920, 0, 0},
        {1.0f, 1080, 0, 1079},
        {0.7f, 0, 40, 40},
        {0.7f, 1, 40, 40},
        {0.7f, -5, 40, 40},
        {1.0f, kMin, 7, 7},
        // A monitor right of or left of the first one keeps its own origin.
        {0.0f, 1280, 1920, 1920},
        {1.0f, 1280, 1920, 3199},
        {1.0f, 1280, -1280, -1},
        // A huge extent saturates; the origin is added with wrapping.
        {1.0f, kMax, 0, kMax},
        {1.0f, 2, kMax, kMin},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(axis_pixel(c.coord, c.extent, c.origin), c.pixel)
            << c.coord << " on " << c.extent << " from " << c.origin;
    }
}

TEST(InputMaths, WheelNotchesAreRoundedAndCapped) {
    const std::pair<float, std::int32_t> cases[] = {
        {0.0f, 0},     {0.4f, 0},       {0.5f, 1},   {-2.5f, -3},   {-1.6f, -2}, {100.4f, 100},
        {101.0f, 100}, {-101.0f, -100}, {1e9f, 100}, {-1e9f, -100}, {kInf, 100}, {kNaN, 0},
    };
    for (auto [amount, notches] : cases) {
        EXPECT_EQ(wheel_notches(amount), notches) << amount;
    }
}

} // namespace
} // namespace tarno::media
