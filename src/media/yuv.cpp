#include "media/yuv.hpp"

#include "media/yuv_kernels.hpp"

#include <cstdio>
#include <cstdlib>

namespace tarno::media {

namespace {

[[noreturn]] void fail(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::abort();
}

} // namespace

I420Frame::I420Frame(std::size_t width, std::size_t height)
    : y_(width * height), u_((width / 2) * (height / 2)), v_((width / 2) * (height / 2)),
      width_(width), height_(height) {}

bool I420Frame::path_supported(Path path) {
    switch (path) {
    case Path::scalar:
        return true;
    case Path::avx2:
        return __builtin_cpu_supports("avx2");
    }
    return false;
}

void I420Frame::fill_from_bgra(std::span<const std::uint8_t> src, std::size_t stride) {
    static const Path best = path_supported(Path::avx2) ? Path::avx2 : Path::scalar;
    fill_from_bgra(src, stride, best);
}

void I420Frame::fill_from_bgra(std::span<const std::uint8_t> src, std::size_t stride, Path path) {
    if (stride % 4 != 0)
        fail("assertion failed: stride % 4 == 0");
    if (stride < width_ * 4)
        fail("assertion failed: stride >= self.width * 4");
    if (height_ == 0)
        return;
    const std::size_t needed = (height_ - 1) * stride + 4 * width_;
    if (src.size() < needed) {
        std::fprintf(stderr, "source range %zu..%zu out of range for length %zu\n",
                     (height_ - 1) * stride, needed, src.size());
        std::abort();
    }
    if (!path_supported(path))
        path = Path::scalar;

    const std::uint8_t* base = src.data();
    const std::size_t cw = width_ / 2;
    for (std::size_t cy = 0; cy < height_ / 2; ++cy) {
        const std::uint8_t* row0 = base + 2 * cy * stride;
        const std::uint8_t* row1 = row0 + stride;
        std::uint8_t* y0 = y_.data() + 2 * cy * width_;
        std::uint8_t* y1 = y0 + width_;
        std::uint8_t* u = u_.data() + cy * cw;
        std::uint8_t* v = v_.data() + cy * cw;
        std::size_t done = 0;
        if (path == Path::avx2)
            done = yuv::row_pair_avx2(row0, row1, y0, y1, u, v, width_);
        yuv::luma_row_scalar(row0, y0, done, width_);
        yuv::luma_row_scalar(row1, y1, done, width_);
        yuv::chroma_row_scalar(row0, row1, u, v, done / 2, cw);
    }
    if (height_ % 2 == 1) {
        const std::size_t last = height_ - 1;
        yuv::luma_row_scalar(base + last * stride, y_.data() + last * width_, 0, width_);
    }
}

} // namespace tarno::media
