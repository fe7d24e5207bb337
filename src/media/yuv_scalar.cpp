#include "media/yuv_kernels.hpp"

#include <algorithm>

namespace tarno::media::yuv {

namespace {

constexpr float kLumaR = 0.183f;
constexpr float kLumaG = 0.614f;
constexpr float kLumaB = 0.062f;
constexpr float kLumaOffset = 16.0f;
constexpr float kCbR = -0.101f;
constexpr float kCbG = 0.338f;
constexpr float kCbB = 0.439f;
constexpr float kCrR = 0.439f;
constexpr float kCrG = 0.399f;
constexpr float kCrB = 0.04f;
constexpr float kChromaOffset = 128.0f;
constexpr float kBlockMean = 0.25f;

std::uint8_t clamp_truncate(float t) {
    return static_cast<std::uint8_t>(std::min(255.0f, std::max(0.0f, t)));
}

} // namespace

void luma_row_scalar(const std::uint8_t* src, std::uint8_t* y, std::size_t from, std::size_t to) {
    for (std::size_t x = from; x < to; ++x) {
        const std::uint8_t* p = src + 4 * x;
        const float b = p[0], g = p[1], r = p[2];
        float t = r * kLumaR;
        t = t + kLumaOffset;
        t = t + g * kLumaG;
        t = t + b * kLumaB;
        y[x] = clamp_truncate(t);
    }
}

void chroma_row_scalar(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* u,
                       std::uint8_t* v, std::size_t from, std::size_t to) {
    for (std::size_t cx = from; cx < to; ++cx) {
        const std::uint8_t* a = row0 + 8 * cx;
        const std::uint8_t* b = row1 + 8 * cx;
        const int sb = a[0] + a[4] + b[0] + b[4];
        const int sg = a[1] + a[5] + b[1] + b[5];
        const int sr = a[2] + a[6] + b[2] + b[6];
        const float mr = static_cast<float>(sr) * kBlockMean;
        const float mg = static_cast<float>(sg) * kBlockMean;
        const float mb = static_cast<float>(sb) * kBlockMean;
        float cb = mr * kCbR;
        cb = cb + kChromaOffset;
        cb = cb - mg * kCbG;
        cb = cb + mb * kCbB;
        float cr = mr * kCrR;
        cr = cr + kChromaOffset;
        cr = cr - mg * kCrG;
        cr = cr - mb * kCrB;
        u[cx] = clamp_truncate(cb);
        v[cx] = clamp_truncate(cr);
    }
}

} // namespace tarno::media::yuv
