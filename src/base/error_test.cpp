#include "base/error.hpp"

#include <gtest/gtest.h>

namespace tarno::base {
namespace {

TEST(Error, DisplayShowsOutermostPhraseOnly) {
    Error e = Error("no such file").context("read key.pem").context("load identity");
    EXPECT_EQ(e.display(), "load identity");
    EXPECT_EQ(e.chain(),
              (std::vector<std::string>{"load identity", "read key.pem", "no such file"}));
}

TEST(Error, ReportLayouts) {
    struct Case {
        Error error;
        std::string report;
    } cases[] = {
        {Error("bare"), "Error: bare\n"},
        {Error("store said no").context("open trust tree"),
         "Error: open trust tree\n\nCaused by:\n    store said no\n"},
        {Error("line one\nline two").context("outer"),
         "Error: outer\n\nCaused by:\n    line one\n    line two\n"},
        {Error("root").context("middle").context("outer"),
         "Error: outer\n\nCaused by:\n    0: middle\n    1: root\n"},
        {Error("a\nb").context("middle").context("outer"),
         "Error: outer\n\nCaused by:\n    0: middle\n    1: a\n       b\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.report(), c.report);
}

TEST(Error, NumberedCausesRightAlignedInFiveColumns) {
    Error e("c0");
    for (int i = 1; i <= 11; ++i)
        e = std::move(e).context("c" + std::to_string(i));
    std::string full = e.full();
    EXPECT_NE(full.find("\n    0: c10\n"), std::string::npos);
    EXPECT_NE(full.find("\n   10: c0"), std::string::npos);
}

// The words for the person travel with the chain and never enter the report.
TEST(Error, ExplanationSurvivesContextAndStaysOutOfTheReport) {
    Error e = Error("Connection refused").explained("the server refused the connection");
    e = std::move(e).context("connect to 127.0.0.1:1").context("signaling connect");
    EXPECT_EQ(e.explanation(), "the server refused the connection");
    EXPECT_EQ(e.report(), "Error: signaling connect\n\nCaused by:\n    0: connect to 127.0.0.1:1\n"
                          "    1: Connection refused\n");
    EXPECT_EQ(std::move(e).explained("later words").explanation(), "later words");
    EXPECT_EQ(Error("bare").explanation(), "");
}

Result<int> parse_positive(int v) {
    if (v <= 0)
        return Error("not positive");
    return v;
}

Result<int> doubled(int v) {
    TARNO_TRY(int x, parse_positive(v).context("parse input"));
    return x * 2;
}

TEST(Result, TryPropagatesWithContext) {
    EXPECT_EQ(*doubled(4), 8);
    auto r = doubled(-1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"parse input", "not positive"}));
}

TEST(Error, FromErrnoNamesTheOsError) {
    EXPECT_NE(Error::from_errno(ENOENT).display().find("No such file or directory"),
              std::string::npos);
}

} // namespace
} // namespace tarno::base
