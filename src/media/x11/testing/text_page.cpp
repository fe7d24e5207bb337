#include "media/x11/testing/text_page.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

namespace tarno::media::x11 {
namespace {

constexpr int kFontPx = 12;
constexpr int kLineGap = 3; // between lines, so a line takes about 16 rows
constexpr int kColumns = 3;
constexpr int kMargin = 40; // left and right of the page, and between columns
constexpr int kTopMargin = 8;

// The font file of DejaVu Sans or DejaVu Sans Mono (Book) as fontconfig lists it; empty if it
// has none.
std::string dejavu(TextFace face) {
    const bool mono = face == TextFace::monospaced;
    const std::string command = fmt::format("fc-list -f '%{{file}}\\n' 'DejaVu Sans{}:style=Book' "
                                            "2>/dev/null",
                                            mono ? " Mono" : "");
    FILE* list = popen(command.c_str(), "r");
    if (!list)
        return {};
    std::array<char, 512> line{};
    std::string file;
    const char* plain = mono ? "/DejaVuSansMono.ttf" : "/DejaVuSans.ttf";
    while (std::fgets(line.data(), line.size(), list)) {
        std::string candidate(line.data());
        while (!candidate.empty() && (candidate.back() == '\n' || candidate.back() == '\r'))
            candidate.pop_back();
        // The plain face, not Mono (for Sans) or Condensed.
        if (candidate.ends_with(plain))
            file = candidate;
        else if (file.empty() && (mono || candidate.find("Mono") == std::string::npos))
            file = candidate;
    }
    pclose(list);
    return file;
}

// Lines of common words, each about `chars` characters long, with some capitals and stops.
std::string column_text(unsigned seed, int lines, int chars) {
    static constexpr const char* kWords[] = {
        "the",   "of",   "and",   "to",    "in",     "is",    "that",   "for",   "it",
        "as",    "was",  "with",  "be",    "by",     "on",    "not",    "this",  "are",
        "or",    "from", "at",    "which", "but",    "have",  "an",     "they",  "you",
        "were",  "her",  "there", "been",  "one",    "all",   "we",     "their", "has",
        "would", "when", "if",    "so",    "no",     "more",  "out",    "up",    "into",
        "any",   "your", "what",  "time",  "about",  "can",   "them",   "only",  "other",
        "new",   "some", "could", "these", "two",    "may",   "first",  "then",  "screen",
        "host",  "page", "link",  "queue", "stream", "frame", "picture"};
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
    std::uniform_int_distribution<int> percent(0, 99);
    std::string out;
    for (int i = 0; i < lines; ++i) {
        std::string line;
        while (static_cast<int>(line.size()) < chars) {
            std::string w = kWords[word(rng)];
            if (percent(rng) < 10)
                w[0] = static_cast<char>(w[0] - 'a' + 'A');
            if (percent(rng) < 8)
                w += ",.;"[percent(rng) % 3];
            line += (line.empty() ? "" : " ") + w;
        }
        out += line + "\n";
    }
    return out;
}

} // namespace

base::Result<std::vector<std::uint8_t>> render_text_page(std::uint16_t width, std::uint32_t height,
                                                         unsigned seed, TextFace face) {
    const std::string font = dejavu(face);
    if (font.empty())
        return base::Error("no DejaVu Sans font (fc-list)");
    const bool mono = face == TextFace::monospaced;
    const int columns = mono ? 1 : kColumns;
    char dir_template[] = "/tmp/tarno-text-page-XXXXXX";
    if (!mkdtemp(dir_template))
        return base::Error::from_errno(errno).context("make a directory for the page's text");
    const std::filesystem::path dir(dir_template);

    const int column_width = (width - (columns + 1) * kMargin) / columns;
    // DejaVu Sans at 12 px averages about 6.5 px a character; Mono's are 7.2 px each.
    const int chars = std::max(8, column_width * 10 / (mono ? 74 : 68));
    const int lines = static_cast<int>(height) / (kFontPx + kLineGap) + 1;
    std::string filters;
    for (int c = 0; c < columns; ++c) {
        const auto text = dir / fmt::format("column{}.txt", c);
        std::ofstream(text) << column_text(seed * kColumns + c, lines, chars);
        filters += fmt::format("{}drawtext=fontfile='{}':fontsize={}:fontcolor=black:"
                               "expansion=none:line_spacing={}:textfile='{}':x={}:y={}",
                               c == 0 ? "" : ",", font, kFontPx, kLineGap, text.string(),
                               kMargin + c * (column_width + kMargin), kTopMargin);
    }
    const std::string command = fmt::format(
        "ffmpeg -loglevel error -f lavfi -i color=c=white:s={}x{} -vf \"{}\" -frames:v 1 "
        "-pix_fmt bgra -f rawvideo - 2>/dev/null",
        width, height, filters);
    std::vector<std::uint8_t> px(std::size_t{width} * height * 4);
    std::size_t got = 0;
    if (FILE* drawn = popen(command.c_str(), "r")) {
        while (got < px.size()) {
            const std::size_t n = std::fread(px.data() + got, 1, px.size() - got, drawn);
            if (n == 0)
                break;
            got += n;
        }
        pclose(drawn);
    }
    std::filesystem::remove_all(dir);
    if (got != px.size())
        return base::Error("ffmpeg could not draw the page's text");
    return px;
}

} // namespace tarno::media::x11
