#include "media/capture_selftest.hpp"

#include "media/media_testing.hpp"
#include "media/test_support.hpp"

#include <gtest/gtest.h>

namespace tarno::media {
namespace {

using namespace testing;

TEST(SelftestArgs, Parsing) {
    using V = std::vector<std::string>;
    struct Case {
        V args;
        SelftestOptions want;
    } cases[] = {
        {{}, {60, 1, "out.h264"}},
        {{"--frames", "abc"}, {60, 1, "out.h264"}},
        {{"--frames", "-5"}, {60, 1, "out.h264"}},
        {{"--frames", "4294967296"}, {60, 1, "out.h264"}},
        {{"--frames", "4294967295"}, {4294967295u, 1, "out.h264"}},
        {{"--frames", "+"}, {60, 1, "out.h264"}},
        {{"--frames", ""}, {60, 1, "out.h264"}},
        {{"--frames", "+15"}, {15, 1, "out.h264"}},
        {{"--frames", "007"}, {7, 1, "out.h264"}},
        {{"--frames", "10", "--frames", "20"}, {20, 1, "out.h264"}},
        {{"--frames"}, {60, 1, "out.h264"}},
        {{"--fps", "30", "--frames", "5"}, {5, 1, "out.h264"}},
        {{"--out", "--frames"}, {60, 1, "--frames"}},
        {{"--monitor", "3", "--out", "a b.h264", "--FRAMES", "9"}, {60, 3, "a b.h264"}},
        {{"--monitor", "x", "extra"}, {60, 1, "out.h264"}},
    };
    for (const auto& c : cases) {
        const SelftestOptions got = parse_selftest_args(c.args);
        EXPECT_EQ(got, c.want) << fmt::format("{}", fmt::join(c.args, " "));
    }
}

struct SelftestRun {
    base::Status status;
    std::uint32_t selected = 0;
    bool destroyed = false;
};

SelftestRun selftest(std::vector<std::string> args, std::deque<NextFrame> script,
                     std::vector<MonitorInfo> monitors, bool wait_after = false,
                     std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    auto selected = std::make_shared<std::uint32_t>(0);
    auto destroyed = std::make_shared<bool>(false);
    SelftestSetup setup;
    setup.deadline = deadline;
    setup.make_source = [&]() -> std::unique_ptr<CaptureSource> {
        auto s = std::make_unique<ScriptedSource>(std::move(script), monitors, wait_after);
        s->selected = selected;
        s->destroyed = destroyed;
        return s;
    };
    SelftestRun r{run(capture_selftest(std::move(args), std::move(setup)))};
    r.selected = *selected;
    r.destroyed = *destroyed;
    return r;
}

std::deque<NextFrame> frames(int n, std::uint32_t w, std::uint32_t h) {
    std::deque<NextFrame> out;
    for (int i = 0; i < n; ++i)
        out.push_back(std::optional(solid_frame(w, h, static_cast<std::uint8_t>(40 + i))));
    return out;
}

const std::vector<MonitorInfo> kMonitors = {{2, "left", 66, 48, false}, {1, "main", 67, 49, true}};

TEST(CaptureSelftest, EncodesTheChosenMonitorCroppedToEven) {
    TempDir dir;
    const auto out = (dir.path() / "x.h264").string();
    LogCapture logs;
    SelftestRun r = selftest({"--frames", "30", "--out", out}, frames(30, 67, 49), kMonitors);
    ASSERT_TRUE(r.status.ok()) << r.status.error().display();
    EXPECT_EQ(r.selected, 1u);
    EXPECT_TRUE(r.destroyed);
    EXPECT_EQ(logs.count("encoding…"), 2u);
    EXPECT_NE(logs.text().find("captured=30"), std::string::npos) << logs.text();
    EXPECT_NE(logs.text().find("capture complete"), std::string::npos);
    EXPECT_NE(logs.text().find("frames=30"), std::string::npos);
    const std::string probed = probe_h264(out);
    EXPECT_TRUE(probed.starts_with("h264,66,48,")) << probed;
    EXPECT_NE(logs.text().find(fmt::format("bytes={}", read_file(out).size())), std::string::npos);

    // An unknown monitor number falls back to the first listed.
    r = selftest({"--monitor", "7", "--frames", "1", "--out", out}, frames(1, 66, 48), kMonitors);
    ASSERT_TRUE(r.status.ok());
    EXPECT_EQ(r.selected, 2u);
}

TEST(CaptureSelftest, EndsAndFailures) {
    TempDir dir;
    const auto out = (dir.path() / "x.h264").string();
    {
        // Nothing to capture: an error, and no file.
        SelftestRun r = selftest({"--out", out}, {}, {});
        ASSERT_FALSE(r.status.ok());
        EXPECT_EQ(r.status.error().display(), "no monitors available");
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    {
        LogCapture logs;
        SelftestRun r = selftest({"--frames", "0", "--out", out}, {}, kMonitors);
        ASSERT_TRUE(r.status.ok());
        EXPECT_TRUE(std::filesystem::exists(out));
        EXPECT_EQ(std::filesystem::file_size(out), 0u);
        EXPECT_NE(logs.text().find("frames=0 bytes=0"), std::string::npos) << logs.text();
    }
    {
        // The capture ends early (the monitor went away): retries until the deadline,
        // then a warning and success with the frames so far.
        LogCapture logs;
        SelftestRun r = selftest({"--frames", "5", "--out", out}, frames(2, 66, 48), kMonitors,
                                 false, std::chrono::milliseconds(300));
        ASSERT_TRUE(r.status.ok()) << r.status.error().display();
        EXPECT_EQ(logs.count("capture deadline hit before 5 frames"), 1u) << logs.text();
        EXPECT_NE(logs.text().find("frames=2"), std::string::npos);
        EXPECT_EQ(probe_h264(out), "h264,66,48,2");
    }
    {
        // A quiet screen that never delivers before the deadline.
        SelftestRun r =
            selftest({"--out", out}, {}, kMonitors, true, std::chrono::milliseconds(100));
        ASSERT_FALSE(r.status.ok());
        EXPECT_EQ(r.status.error().display(), "deadline has elapsed");
        EXPECT_TRUE(r.destroyed);
    }
    {
        // A frame smaller than the encoder ends the run with the encoder's error.
        SelftestRun r = selftest({"--out", out}, frames(1, 20, 20), kMonitors);
        ASSERT_FALSE(r.status.ok());
        EXPECT_EQ(r.status.error().display(), "frame 20x20 does not match encoder 66x48");
    }
    {
        SelftestRun r = selftest({"--out", (dir.path() / "missing" / "x.h264").string()},
                                 frames(1, 66, 48), kMonitors);
        ASSERT_FALSE(r.status.ok());
        EXPECT_NE(r.status.error().display().find("No such file or directory"), std::string::npos);
        EXPECT_TRUE(r.destroyed);
    }
}

} // namespace
} // namespace tarno::media
