#include "media/x11/testing/text_page.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

namespace tarno::media::x11 {
namespace {

constexpr int kFontPx = 12;
constexpr int kLineGap = 3; // between lines, so a line takes about 16 rows
constexpr int kColumns = 3;
constexpr int kMargin = 40; // left and right of the page, and between columns
constexpr int kTopMargin = 8;
constexpr int kTerminalMargin = 4; // left and right of a terminal's text

// The file of a DejaVu face (Book) as fontconfig lists it, preferably `file` itself (not
// another face of the family, such as Condensed); empty if it has none.
std::string dejavu(const char* family, const char* file) {
    const std::string command =
        fmt::format("fc-list -f '%{{file}}\\n' '{}:style=Book' 2>/dev/null", family);
    FILE* list = popen(command.c_str(), "r");
    if (!list)
        return {};
    std::array<char, 512> line{};
    std::string found;
    while (std::fgets(line.data(), line.size(), list)) {
        std::string candidate(line.data());
        while (!candidate.empty() && (candidate.back() == '\n' || candidate.back() == '\r'))
            candidate.pop_back();
        if (candidate.ends_with(std::string("/") + file))
            found = candidate;
        else if (found.empty())
            found = candidate;
    }
    pclose(list);
    return found;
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

// What a terminal shows: prompts, commands, listings, compiler lines and code, indented or not,
// most lines long (a build's or a listing's output fills a terminal's width), a few empty. A page
// of it has text in more blocks than a document's columns with their gaps.
std::string terminal_text(unsigned seed, int lines, int chars) {
    // Words and signs of a shell, a build and code.
    static const std::vector<std::string> kTokens = [] {
        std::istringstream words(
            "$ ls -l cd make git log --oneline grep -rn src/media build/ *.cpp && | > 2>&1 "
            "drwxr-xr-x -rw-r--r-- root 4096 48213 Mar 10:42 [42%] Building CXX object error: "
            "warning: note: in function 'int main()': if (qp < kMin) { } return x; for (auto& p "
            ": pages) // 0x7f3a = == != += -> std::vector<int> 0.5 38.4 1280x720 #include "
            "<fmt/format.h> ok FAILED PASSED [==========] tests ms (1.2 s) ~/src/tarno");
        return std::vector<std::string>(std::istream_iterator<std::string>(words), {});
    }();
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> token(0, kTokens.size() - 1);
    std::uniform_int_distribution<int> percent(0, 99);
    std::string out;
    for (int i = 0; i < lines; ++i) {
        const int length = percent(rng) < 3 ? 0 : chars * (85 + percent(rng) * 15 / 100) / 100;
        std::string line(
            static_cast<std::size_t>(percent(rng) < 30 ? 4 * (1 + percent(rng) % 3) : 0), ' ');
        while (static_cast<int>(line.size()) < length)
            line += kTokens[token(rng)] + " ";
        line.resize(std::min<std::size_t>(line.size(), static_cast<std::size_t>(chars)));
        out += line + "\n";
    }
    return out;
}

} // namespace

base::Result<std::vector<std::uint8_t>> render_text_page(std::uint16_t width, std::uint32_t height,
                                                         unsigned seed, TextLayout layout) {
    const bool terminal = layout == TextLayout::terminal;
    const std::string font = terminal ? dejavu("DejaVu Sans Mono", "DejaVuSansMono.ttf")
                                      : dejavu("DejaVu Sans", "DejaVuSans.ttf");
    if (font.empty())
        return base::Error(
            fmt::format("no {} font (fc-list)", terminal ? "DejaVu Sans Mono" : "DejaVu Sans"));
    char dir_template[] = "/tmp/tarno-text-page-XXXXXX";
    if (!mkdtemp(dir_template))
        return base::Error::from_errno(errno).context("make a directory for the page's text");
    const std::filesystem::path dir(dir_template);

    const int columns = terminal ? 1 : kColumns;
    const int margin = terminal ? kTerminalMargin : kMargin;
    const int column_width = (width - (columns + 1) * margin) / columns;
    // At 12 px DejaVu Sans averages about 6.5 px a character, and DejaVu Sans Mono's advance
    // is 7.2 px.
    const int chars = std::max(8, column_width * 10 / (terminal ? 72 : 68));
    const int lines = static_cast<int>(height) / (kFontPx + kLineGap) + 1;
    std::string filters;
    for (int c = 0; c < columns; ++c) {
        const auto text = dir / fmt::format("column{}.txt", c);
        std::ofstream(text) << (terminal ? terminal_text(seed, lines, chars)
                                         : column_text(seed * kColumns + c, lines, chars));
        filters += fmt::format("{}drawtext=fontfile='{}':fontsize={}:fontcolor=black:"
                               "expansion=none:line_spacing={}:textfile='{}':x={}:y={}",
                               c == 0 ? "" : ",", font, kFontPx, kLineGap, text.string(),
                               margin + c * (column_width + margin), kTopMargin);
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
