#include "base/log.hpp"
#include "base/log_capture.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace tarno::log {
namespace {

TEST(LogFilter, DirectiveRules) {
    struct Case {
        const char* filter;
        Level level;
        const char* target;
        bool enabled;
    } cases[] = {
        {"info", Level::Info, "tarno_host", true},
        {"info", Level::Debug, "tarno_host", false},
        {"warn", Level::Warn, "tarno_host", true},
        {"warn", Level::Info, "tarno_host", false},
        {"error", Level::Warn, "tarno_host", false},
        {"off", Level::Error, "tarno_host", false},
        {"DEBUG", Level::Debug, "x", true},
        // a target directive covers the target and its :: children only
        {"tarno_transport=debug", Level::Debug, "tarno_transport::signaling", true},
        {"tarno_transport=debug", Level::Debug, "tarno_transport", true},
        {"tarno_transport=debug", Level::Debug, "tarno_transportx", false},
        {"tarno_transport=debug", Level::Error, "tarno_host", false},
        // most specific wins, in either order
        {"warn,tarno_host=debug", Level::Debug, "tarno_host", true},
        {"warn,tarno_host=debug", Level::Info, "tarno_media", false},
        {"tarno_media::input=off,tarno_media=info", Level::Error, "tarno_media::input", false},
        {"tarno_media::input=off,tarno_media=info", Level::Info, "tarno_media::capture", true},
        {" info , tarno_host = trace ", Level::Trace, "tarno_host", true},
        // an empty value has no directives: nothing passes
        {"", Level::Error, "tarno_host", false},
    };
    for (const auto& c : cases) {
        auto f = Filter::parse(c.filter);
        ASSERT_TRUE(f) << c.filter;
        EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.filter << " / " << c.target;
    }
}

TEST(LogFilter, InvalidValuesFallBackToInfoSilently) {
    const char* invalid[] = {"verbose", "info,bogus", "tarno_host=loud",
                             "=info",   "a b=info",   "tarno_host::=info"};
    for (const char* v : invalid) {
        EXPECT_FALSE(Filter::parse(v)) << v;
        Filter f = filter_from_value(std::string(v));
        EXPECT_TRUE(f.enabled(Level::Info, "tarno_host")) << v;
        EXPECT_FALSE(f.enabled(Level::Debug, "tarno_host")) << v;
    }
    Filter unset = filter_from_value(std::nullopt);
    EXPECT_TRUE(unset.enabled(Level::Warn, "any"));
    Filter not_utf8 = filter_from_value(std::string("debug\xff"));
    EXPECT_FALSE(not_utf8.enabled(Level::Debug, "any"));
    EXPECT_TRUE(not_utf8.enabled(Level::Info, "any"));
    EXPECT_FALSE(filter_from_value(std::string()).enabled(Level::Error, "any"));
}

TEST(LogColor, NoColorRules) {
    EXPECT_TRUE(color_from_value(std::nullopt));
    EXPECT_TRUE(color_from_value(std::string()));
    EXPECT_FALSE(color_from_value(std::string("1")));
    EXPECT_TRUE(color_from_value(std::string("\xff"))); // not valid text: ignored
}

TEST(LogLine, Layout) {
    std::string plain =
        format_line("2026-01-02T03:04:05.000006Z", Level::Warn, "tarno_host",
                    "unknown subcommand — launching UI anyway", {field("arg", "INFO")}, false);
    EXPECT_EQ(plain, "2026-01-02T03:04:05.000006Z  WARN tarno_host: unknown subcommand — "
                     "launching UI anyway arg=INFO\n");
    std::string colored = format_line("t", Level::Info, "tarno_host", "m", {field("n", 1)}, true);
    EXPECT_NE(colored.find("\x1b["), std::string::npos);
    EXPECT_EQ(plain.find("\x1b["), std::string::npos);
}

// Text that came from a client can neither start a new line nor reach the terminal, in the
// message and in field values, with or without colour; other text is written as it is.
TEST(LogLine, ControlCharactersAreEscaped) {
    struct Case {
        std::string text;
        std::string written;
    } cases[] = {
        {"plain ascii", "plain ascii"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"forged\n2026-01-01T00:00:00.000000Z  INFO tarno_host: auth complete",
         "forged\\n2026-01-01T00:00:00.000000Z  INFO tarno_host: auth complete"},
        {std::string("nul\0end", 7), "nul\\u{0}end"},
        {"\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
        {"\x07\x08\x0b\x0c\x1f\x7f", "\\u{7}\\u{8}\\u{b}\\u{c}\\u{1f}\\u{7f}"},
        {"c1 \xc2\x80 \xc2\x9b \xc2\x9f", "c1 \\u{80} \\u{9b} \\u{9f}"},
        {"not c1: \xc2\xa0 \xc2\xa9", "not c1: \xc2\xa0 \xc2\xa9"},
        {"grüße — 日本 🎉", "grüße — 日本 🎉"},
        // Line and paragraph separators, bidirectional embeddings, overrides and isolates.
        {"a\u2028b\u2029c", "a\\u{2028}b\\u{2029}c"},
        {"\u202a\u202b\u202c\u202d\u202e", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}"},
        {"\u2066\u2067\u2068\u2069", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
        {"kept: \u2027 \u202f \u2065 \u206a", "kept: \u2027 \u202f \u2065 \u206a"},
        {"C:\\path\\n and \\u{1b}", "C:\\path\\n and \\u{1b}"}, // a backslash is kept
        {"raw \x9b[2J \xff \xc0\xaf \xed\xa0\x80 \xe2\x82",     // not UTF-8: byte by byte
         "raw \\x{9b}[2J \\x{ff} \\x{c0}\\x{af} \\x{ed}\\x{a0}\\x{80} \\x{e2}\\x{82}"},
        {"", ""},
    };
    const std::string bare =
        format_line("t", Level::Info, "tarno_host", "", {field("f", "")}, true);
    const auto kOwnEscapes = std::count(bare.begin(), bare.end(), '\x1b');
    for (const auto& c : cases) {
        EXPECT_EQ(format_line("t", Level::Info, "tarno_host", c.text, {field("f", c.text)}, false),
                  "t  INFO tarno_host: " + c.written + " f=" + c.written + "\n")
            << c.written;
        const std::string colored =
            format_line("t", Level::Info, "tarno_host", c.text, {field("f", c.text)}, true);
        EXPECT_EQ(std::count(colored.begin(), colored.end(), '\n'), 1) << c.written;
        // Only the logger's own colour codes carry an escape character.
        EXPECT_EQ(std::count(colored.begin(), colored.end(), '\x1b'), kOwnEscapes) << c.written;
        EXPECT_NE(colored.find(c.written), std::string::npos) << c.written;
    }
}

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

// A long value is cut at kQuotedLimit bytes (never inside a character) and says how long it
// was; the message itself and short values are whole.
TEST(LogLine, LongValuesAreCutWithTheirLength) {
    const std::string at_limit(kQuotedLimit, 'a');
    const std::string big(20 << 20, 'b');
    const std::string wide =
        std::string(kQuotedLimit - 1, 'c') + "é" + "tail"; // é straddles the cut
    struct Case {
        std::string value;
        std::string written;
    } cases[] = {
        {at_limit, at_limit},
        {at_limit + "x", at_limit + "…(1025 bytes)"},
        {big, std::string(kQuotedLimit, 'b') + "…(20971520 bytes)"},
        {wide, std::string(kQuotedLimit - 1, 'c') + "…(1029 bytes)"},
        // The limit counts what was quoted, not its escaped form.
        {std::string(kQuotedLimit + 5, '\n'), repeat("\\n", kQuotedLimit) + "…(1029 bytes)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_line("t", Level::Warn, "tarno_host", "m", {field("v", c.value)}, false),
                  "t  WARN tarno_host: m v=" + c.written + "\n")
            << c.value.size();
    }
    // A report is cut line by line and keeps its layout.
    EXPECT_EQ(format_line("t", Level::Error, "tarno_host", "ended",
                          {report_field("error", "outer\n    " + at_limit + "zz\nlast")}, false),
              "t ERROR tarno_host: ended error=outer\n" + std::string("    ") + at_limit.substr(4) +
                  "…(1030 bytes)\nlast\n");
}

// A field that is costly to build is built only for an event that is written.
TEST(Log, LazyDebugFieldIsBuiltOnlyWhenEnabled) {
    for (auto [filter, written] : {std::pair{"info", false}, {"tarno_host=debug", true}}) {
        testing::LogCapture logs(filter);
        int built = 0;
        debug("tarno_host", "ignored", [&] {
            ++built;
            return field("other", "Bye { session: .. }");
        });
        EXPECT_EQ(built, written ? 1 : 0) << filter;
        EXPECT_EQ(logs.count("DEBUG tarno_host: ignored other=Bye { session: .. }"),
                  written ? 1u : 0u)
            << filter;
    }
}

// An error's full report keeps its own line layout; anything else in it is still escaped.
TEST(LogLine, ReportFieldKeepsItsLines) {
    const std::string report = "serve failed\n\nCaused by:\n    bad \x1b[2J\r text";
    EXPECT_EQ(format_line("t", Level::Error, "tarno_host", "ended", {report_field("error", report)},
                          false),
              "t ERROR tarno_host: ended error=serve failed\n\nCaused by:\n    bad "
              "\\u{1b}[2J\\r text\n");
}

TEST(Log, InstalledLoggerFiltersAndWritesWholeLines) {
    std::mutex m;
    std::vector<std::string> lines;
    Config c;
    c.filter = *Filter::parse("tarno_host=info");
    c.color = false;
    c.sink = [&](std::string_view line) {
        std::lock_guard lock(m);
        lines.emplace_back(line);
    };
    install(std::move(c));

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                info("tarno_host", "tick", {field("thread", t), field("i", i)});
                debug("tarno_host", "hidden");
                error("tarno_media", "other target");
            }
        });
    for (auto& th : threads)
        th.join();
    install(Config{Filter::fallback(), false, [](std::string_view) {}});

    ASSERT_EQ(lines.size(), 200u);
    for (const auto& l : lines) {
        EXPECT_EQ(l.back(), '\n');
        EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1);
        EXPECT_NE(l.find(" INFO tarno_host: tick thread="), std::string::npos) << l;
        EXPECT_EQ(l[4], '-');
        EXPECT_EQ(l[26], 'Z'); // microsecond UTC stamp
    }
}

} // namespace
} // namespace tarno::log
