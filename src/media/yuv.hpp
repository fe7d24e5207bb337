#pragma once
// The encoder's planar 4:2:0 picture and its filling from B,G,R,A screen rows with
// BT.709 limited-range coefficients in 32-bit float, in one fixed order of operations
// so that every build gives the same bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarno::media {

class I420Frame {
public:
    enum class Path { scalar, avx2 };

    // Zero-filled planes: width x height luma, (width/2) x (height/2) per chroma plane.
    I420Frame(std::size_t width, std::size_t height);

    // Overwrites y (and u, v when width and height are both at least 2) from `src`,
    // rows `stride` bytes apart. A stride that is not a multiple of 4 or shorter than
    // a row of pixels, or a source too short for `height` rows, aborts the program:
    // callers only pass frames of this picture's size.
    void fill_from_bgra(std::span<const std::uint8_t> src, std::size_t stride);
    // The same with a chosen code path; every path gives the bytes of `scalar`.
    void fill_from_bgra(std::span<const std::uint8_t> src, std::size_t stride, Path path);

    static bool path_supported(Path path);

    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    std::size_t chroma_width() const { return width_ / 2; }

    std::span<const std::uint8_t> y() const { return y_; }
    std::span<const std::uint8_t> u() const { return u_; }
    std::span<const std::uint8_t> v() const { return v_; }
    // For handing the planes to a codec that takes non-const pointers.
    std::uint8_t* y_data() { return y_.data(); }
    std::uint8_t* u_data() { return u_.data(); }
    std::uint8_t* v_data() { return v_.data(); }

private:
    std::vector<std::uint8_t> y_;
    std::vector<std::uint8_t> u_;
    std::vector<std::uint8_t> v_;
    std::size_t width_;
    std::size_t height_;
};

} // namespace tarno::media
