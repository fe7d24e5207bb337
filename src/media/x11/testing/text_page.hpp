#pragma once
// For tests and benchmarks: a page of 12 px text in three columns, real glyphs (DejaVu Sans
// drawn by ffmpeg's drawtext), black on white, like a document being read; or monospaced, like
// a terminal.

#include <cstdint>
#include <vector>

#include "base/error.hpp"

namespace tarno::media::x11 {

// How the text is set: DejaVu Sans in three columns, or DejaVu Sans Mono across the whole
// width, as a terminal shows it.
enum class TextFace { proportional, monospaced };

// `width` x `height` pixels, 4 bytes each (B,G,R,X), rows packed. `seed` picks the words, so
// two seeds give two different pages. Fails where ffmpeg (with drawtext) or the font is missing.
base::Result<std::vector<std::uint8_t>> render_text_page(std::uint16_t width, std::uint32_t height,
                                                         unsigned seed,
                                                         TextFace face = TextFace::proportional);

} // namespace tarno::media::x11
