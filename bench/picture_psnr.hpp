#pragma once
// How close the client's decoded picture is to the screen. Both are compared as I420 planes,
// the screen through the host's own conversion (the encoder's input), so the figure counts
// only what the encoder and the link lost, not the conversion to 4:2:0.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarno::bench {

struct Picture {
    std::size_t width = 0, height = 0;
    std::vector<std::uint8_t> y, u, v; // packed rows; chroma planes (width+1)/2 x (height+1)/2
};

// The planes as the test client's frame_planes gives them (each packed, in base64).
base::Result<Picture> picture_from_base64(std::size_t width, std::size_t height, std::string_view y,
                                          std::string_view u, std::string_view v);

// The primary monitor now (else the first), as the host captures and converts it.
base::Result<Picture> screen_picture();

// Peak signal-to-noise ratio in dB, per plane and over every sample of the three (as ffmpeg's
// psnr filter counts "all"); infinite for identical planes.
struct Psnr {
    double y = NAN, u = NAN, v = NAN, all = NAN;
};

// `shown` against `reference`. A picture of another size is scaled to the reference's first
// (bilinear), as the client would show it on a screen of that size.
Psnr psnr(const Picture& reference, const Picture& shown);

} // namespace tarno::bench
