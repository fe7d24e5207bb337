#include "media/video_pipeline.hpp"

#include "media/media_testing.hpp"
#include "media/test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarno::media {
namespace {

using namespace testing;

std::vector<std::uint8_t> concat(const std::vector<VideoSample>& samples) {
    std::vector<std::uint8_t> out;
    for (const auto& s : samples)
        out.insert(out.end(), s.data.begin(), s.data.end());
    return out;
}

// Frames that fit, shrink or grow: the encoder's size wins where the frame is large
// enough; a smaller frame is skipped with a warning and the stream goes on.
TEST(VideoPipeline, FitsFramesAndWritesOneSamplePerAccessUnit) {
    LogCapture logs;
    std::deque<NextFrame> script;
    for (auto [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {321, 241}, {320, 240}, {160, 120}, {400, 300}, {321, 241}})
        script.push_back(std::optional(solid_frame(w, h, static_cast<std::uint8_t>(w % 250))));
    auto source = std::make_unique<ScriptedSource>(std::move(script));
    auto destroyed = std::make_shared<bool>(false);
    source->destroyed = destroyed;
    auto track = std::make_shared<RecordingTrack>();

    auto encoder = H264Encoder::create(320, 240);
    ASSERT_TRUE(encoder.ok());
    run(video_pipeline_task(std::move(*encoder), kFrameInterval, std::move(source), track, 320,
                            240));

    EXPECT_TRUE(*destroyed);
    EXPECT_EQ(track.use_count(), 1);
    EXPECT_EQ(logs.count("encode push failed"), 1u);
    EXPECT_NE(logs.text().find("frame 160x120 does not match encoder 320x240"), std::string::npos)
        << logs.text();
    ASSERT_FALSE(track->samples.empty());
    ASSERT_LE(track->samples.size(), 4u);
    for (const auto& s : track->samples) {
        EXPECT_EQ(s.duration, std::chrono::milliseconds(33));
        EXPECT_FALSE(s.data.empty());
    }
    TempDir dir;
    write_file(dir.path() / "v.h264", concat(track->samples));
    EXPECT_EQ(probe_h264(dir.path() / "v.h264"),
              fmt::format("h264,320,240,{}", track->samples.size()));
}

bool has_idr_slice(const std::vector<std::uint8_t>& au) {
    for (std::size_t k = 0; k + 3 < au.size(); ++k)
        if (au[k] == 0 && au[k + 1] == 0 && au[k + 2] == 1 && (au[k + 3] & 0x1f) == 5)
            return true;
    return false;
}

// A receiver that lost a picture asks for a key frame: the next picture is an IDR one.
TEST(VideoPipeline, KeyframeRequestMakesTheNextPictureIntra) {
    std::deque<NextFrame> script;
    for (int i = 0; i < 6; ++i)
        script.push_back(std::optional(solid_frame(320, 240, static_cast<std::uint8_t>(40 * i))));
    auto track = std::make_shared<RecordingTrack>();
    track->keyframe_requests = {false, false, false, true};
    auto encoder = H264Encoder::create(320, 240);
    ASSERT_TRUE(encoder.ok());
    run(video_pipeline_task(std::move(*encoder), kFrameInterval,
                            std::make_unique<ScriptedSource>(std::move(script)), track, 320, 240));
    std::vector<bool> idr;
    for (const auto& s : track->samples)
        idr.push_back(has_idr_slice(s.data));
    ASSERT_EQ(idr.size(), 6u);
    EXPECT_EQ(idr, (std::vector<bool>{true, false, false, true, false, false}));
}

TEST(VideoPipeline, CaptureErrorAndFailedWriteEndTheTask) {
    {
        LogCapture logs;
        std::deque<NextFrame> script;
        script.push_back(base::Error("device lost"));
        script.push_back(std::optional(solid_frame(64, 64)));
        auto source = std::make_unique<ScriptedSource>(std::move(script));
        auto destroyed = std::make_shared<bool>(false);
        source->destroyed = destroyed;
        auto track = std::make_shared<RecordingTrack>();
        auto encoder = H264Encoder::create(64, 64);
        run(video_pipeline_task(std::move(*encoder), kFrameInterval, std::move(source), track, 64,
                                64));
        EXPECT_TRUE(*destroyed);
        EXPECT_TRUE(track->samples.empty());
        EXPECT_EQ(logs.count("capture error — stopping video pipeline"), 1u);
        EXPECT_NE(logs.text().find("device lost"), std::string::npos);
    }
    {
        LogCapture logs;
        std::deque<NextFrame> script;
        for (int i = 0; i < 3; ++i)
            script.push_back(std::optional(solid_frame(64, 64)));
        auto track = std::make_shared<RecordingTrack>();
        track->fail = true;
        auto encoder = H264Encoder::create(64, 64);
        run(video_pipeline_task(std::move(*encoder), kFrameInterval,
                                std::make_unique<ScriptedSource>(std::move(script)), track, 64,
                                64));
        EXPECT_EQ(track->samples.size(), 1u);
        EXPECT_EQ(logs.count("write_sample failed — stopping video"), 1u);
        EXPECT_NE(logs.text().find("peer connection closed"), std::string::npos);
    }
}

TEST(VideoPipeline, AbortWhileWaitingReleasesEverything) {
    auto rt = base::Runtime::current_thread();
    auto source =
        std::make_unique<ScriptedSource>(std::deque<NextFrame>{}, std::vector<MonitorInfo>{},
                                         /*wait_after=*/true);
    auto destroyed = std::make_shared<bool>(false);
    source->destroyed = destroyed;
    auto track = std::make_shared<RecordingTrack>();
    auto encoder = H264Encoder::create(64, 64);
    auto handle = (*rt)->spawn(
        video_pipeline_task(std::move(*encoder), kFrameInterval, std::move(source), track, 64, 64));
    auto aborter = [](base::JoinHandle<void> h) -> base::Task<base::JoinResult<void>> {
        h.abort();
        co_return co_await h.join();
    };
    auto joined = (*rt)->block_on(aborter(std::move(handle)));
    ASSERT_TRUE(joined.ok());
    EXPECT_FALSE(joined.value().ok());
    EXPECT_TRUE(*destroyed);
    EXPECT_EQ(track.use_count(), 1);
}

} // namespace
} // namespace tarno::media
