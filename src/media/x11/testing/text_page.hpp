#pragma once
// For tests and benchmarks: a page of 12 px text, real glyphs drawn by ffmpeg's drawtext, black
// on white: three columns of DejaVu Sans like a document being read, or one column of DejaVu Sans
// Mono across the page like a terminal.

#include <cstdint>
#include <vector>

#include "base/error.hpp"

namespace tarno::media::x11 {

enum class TextLayout {
    document, // proportional, three columns of words
    terminal, // monospaced, one column of commands, paths and figures, lines of any length
};

// `width` x `height` pixels, 4 bytes each (B,G,R,X), rows packed. `seed` picks the words, so
// two seeds give two different pages. Fails where ffmpeg (with drawtext) or the font is missing.
base::Result<std::vector<std::uint8_t>> render_text_page(std::uint16_t width, std::uint32_t height,
                                                         unsigned seed,
                                                         TextLayout layout = TextLayout::document);

} // namespace tarno::media::x11
