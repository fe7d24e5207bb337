#include "base/log.hpp"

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
    const char* invalid[] = {"verbose", "info,bogus", "tarno_host=loud", "=info", "a b=info",
                             "tarno_host::=info"};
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
    std::string plain = format_line("2026-01-02T03:04:05.000006Z", Level::Warn, "tarno_host",
                                    "unknown subcommand — launching UI anyway",
                                    {field("arg", "INFO")}, false);
    EXPECT_EQ(plain, "2026-01-02T03:04:05.000006Z  WARN tarno_host: unknown subcommand — "
                     "launching UI anyway arg=INFO\n");
    std::string colored =
        format_line("t", Level::Info, "tarno_host", "m", {field("n", 1)}, true);
    EXPECT_NE(colored.find("\x1b["), std::string::npos);
    EXPECT_EQ(plain.find("\x1b["), std::string::npos);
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
    for (auto& th : threads) th.join();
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
