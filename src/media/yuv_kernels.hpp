#pragma once
// Row kernels behind I420Frame::fill_from_bgra. Built with -ffp-contract=off: a fused
// multiply-add would round once instead of twice and change the bytes.

#include <cstddef>
#include <cstdint>

namespace tarno::media::yuv {

// The defining form, one pixel or one 2x2 block at a time.
void luma_row_scalar(const std::uint8_t* src, std::uint8_t* y, std::size_t from, std::size_t to);
void chroma_row_scalar(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* u,
                       std::uint8_t* v, std::size_t from, std::size_t to);

// Two luma rows and their chroma row, 16 pixels (8 blocks) at a time. Returns the number
// of pixels done; the caller finishes the rest with the scalar kernels.
std::size_t row_pair_avx2(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0,
                          std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v, std::size_t width);

} // namespace tarno::media::yuv
