#include "media/video_pipeline.hpp"

#include "media/media_testing.hpp"
#include "media/test_support.hpp"

#include "base/clock.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

namespace tarno::media {
namespace {

using namespace testing;

std::vector<std::uint8_t> concat(const std::vector<VideoSample>& samples) {
    std::vector<std::uint8_t> out;
    for (const auto& s : samples)
        out.insert(out.end(), s.data.begin(), s.data.end());
    return out;
}

// "width,height" of each decoded picture, in order.
std::vector<std::string> decoded_sizes(const std::vector<VideoSample>& samples) {
    TempDir dir;
    write_file(dir.path() / "v.h264", concat(samples));
    int status = 0;
    const std::string out = command_output(
        "ffprobe -v error -select_streams v:0 -show_entries frame=width,height -of csv=p=0 '" +
            (dir.path() / "v.h264").string() + "'",
        status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> sizes;
    for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        sizes.push_back(out.substr(at, end - at));
    return sizes;
}

// The encoder's size wins where the frame has an odd last column or row; a frame of
// another even size (the monitor's mode changed) gets an encoder of its own, whose first
// picture is an IDR one, and the stream goes on at that size.
TEST(VideoPipeline, FitsFramesAndFollowsChangesOfSize) {
    LogCapture logs;
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes{
        {321, 241}, {320, 240}, {160, 120}, {400, 300}, {321, 241}};
    std::deque<NextFrame> script;
    for (auto [w, h] : sizes)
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
    EXPECT_EQ(logs.count("encode push failed"), 0u) << logs.text();
    EXPECT_EQ(logs.count("video size changed"), 3u) << logs.text();
    for (const char* size :
         {"width=160 height=120", "width=400 height=300", "width=320 height=240"})
        EXPECT_NE(logs.text().find(size), std::string::npos) << logs.text();
    // The rate control may skip the second 320x240 picture; every new encoder's first
    // picture is written, and is an IDR picture.
    ASSERT_GE(track->samples.size(), 4u);
    for (const auto& s : track->samples)
        EXPECT_EQ(s.duration, std::chrono::milliseconds(33));
    const auto n = track->samples.size();
    for (std::size_t i = n - 3; i < n; ++i)
        EXPECT_TRUE(has_idr_slice(track->samples[i].data)) << i;
    auto decoded = decoded_sizes(track->samples);
    ASSERT_EQ(decoded.size(), n);
    EXPECT_EQ(std::vector(decoded.end() - 3, decoded.end()),
              (std::vector<std::string>{"160,120", "400,300", "320,240"}));
    for (std::size_t i = 0; i + 3 < n; ++i)
        EXPECT_EQ(decoded[i], "320,240");
}

// A monitor above the encoder's limit gives one warning and no video, not a warning per
// frame; a size within the limit brings the video back.
TEST(VideoPipeline, SizeAboveTheLimitWarnsOnce) {
    LogCapture logs;
    std::deque<NextFrame> script;
    for (int i = 0; i < 4; ++i)
        script.push_back(std::optional(solid_frame(3842, 16)));
    script.push_back(std::optional(solid_frame(64, 64)));
    auto track = std::make_shared<RecordingTrack>();
    auto encoder = H264Encoder::create(3842, 16);
    ASSERT_TRUE(encoder.ok());
    run(video_pipeline_task(std::move(*encoder), kFrameInterval,
                            std::make_unique<ScriptedSource>(std::move(script)), track, 3842, 16));
    EXPECT_EQ(logs.count("encode push failed"), 1u) << logs.text();
    EXPECT_NE(logs.text().find("Encoder max resolution 3840x2160"), std::string::npos)
        << logs.text();
    ASSERT_EQ(track->samples.size(), 1u);
    EXPECT_EQ(decoded_sizes(track->samples), (std::vector<std::string>{"64,64"}));
}

// A receiver that lost a picture asks for a key frame: the next picture is an IDR one. Only a
// corner changes, since the codec codes a wholly new screen as an IDR picture of its own accord.
TEST(VideoPipeline, KeyframeRequestMakesTheNextPictureIntra) {
    std::deque<NextFrame> script;
    for (int i = 0; i < 6; ++i) {
        CapturedFrame frame = solid_frame(320, 240);
        std::vector<std::uint8_t> px(frame.data.span().begin(), frame.data.span().end());
        for (std::uint32_t y = 0; y < 32; ++y)
            std::fill_n(px.begin() + y * frame.stride, 32 * 4, static_cast<std::uint8_t>(40 * i));
        frame.data = FrameBytes(std::move(px));
        script.push_back(std::optional(std::move(frame)));
    }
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

// A 64x64 pipeline on `rt` that plays `script`, after which the capture stays quiet (a still
// screen).
base::JoinHandle<void> spawn_on_quiet_capture(base::Runtime& rt, H264Encoder encoder,
                                              std::deque<NextFrame> script,
                                              std::shared_ptr<RecordingTrack> track) {
    return rt.spawn(video_pipeline_task(std::move(encoder), kFrameInterval,
                                        std::make_unique<ScriptedSource>(std::move(script),
                                                                         std::vector<MonitorInfo>{},
                                                                         /*wait_after=*/true),
                                        std::move(track), 64, 64));
}

// Waits until `track` holds `count` samples, or `within` has passed.
base::Task<void> until_written(const RecordingTrack& track, std::size_t count,
                               std::chrono::milliseconds within) {
    constexpr std::chrono::milliseconds kPoll{10};
    for (auto waited = kPoll; waited <= within && track.samples.size() < count; waited += kPoll)
        co_await base::sleep(kPoll);
}

// A pipeline on a still screen: one frame, then a capture that stays quiet. `step` runs once
// the first sample is written; the pipeline is stopped once `count` samples are written.
std::vector<VideoSample> still_screen(const std::function<void(RecordingTrack&)>& step,
                                      std::size_t count, std::size_t& written_before_step) {
    auto rt = base::Runtime::current_thread();
    std::deque<NextFrame> script;
    script.push_back(std::optional(solid_frame(64, 64, 90)));
    auto track = std::make_shared<RecordingTrack>();
    auto encoder = H264Encoder::create(64, 64);
    EXPECT_TRUE(encoder.ok());
    auto handle = spawn_on_quiet_capture(**rt, std::move(*encoder), std::move(script), track);
    auto watch = [&](base::JoinHandle<void> h) -> base::Task<void> {
        co_await until_written(*track, 1, std::chrono::seconds(5));
        written_before_step = track->samples.size();
        step(*track);
        co_await until_written(*track, count, std::chrono::seconds(5));
        h.abort();
        (void)co_await h.join();
    };
    EXPECT_TRUE((*rt)->block_on(watch(std::move(handle))).ok());
    return std::move(track->samples);
}

// On a still screen no frame comes to carry an answer: a key-frame request wakes the pipeline,
// which encodes the last picture again as an IDR picture.
TEST(VideoPipeline, StillScreenAnswersAKeyframeRequest) {
    std::size_t before = 0;
    auto samples = still_screen([](RecordingTrack& t) { t.asked.ask(); }, 2, before);
    ASSERT_GT(samples.size(), before);
    EXPECT_TRUE(has_idr_slice(samples[0].data));
    EXPECT_TRUE(has_idr_slice(samples[before].data)) << "the answer to the request";
    EXPECT_EQ(decoded_sizes(samples).size(), samples.size());
}

// A receiver that has had no picture for a while asks for a key picture; a still screen sends
// its last picture again instead, as a small picture that is not an intra one.
TEST(VideoPipeline, StillScreenSendsItsLastPictureAgain) {
    std::size_t before = 0;
    auto samples = still_screen([](RecordingTrack&) {}, 3, before);
    ASSERT_GE(samples.size(), 3u);
    for (std::size_t i = 1; i < samples.size(); ++i) {
        EXPECT_FALSE(has_idr_slice(samples[i].data)) << i;
        EXPECT_LT(samples[i].data.size(), samples[0].data.size()) << i;
    }
    EXPECT_EQ(decoded_sizes(samples).size(), samples.size());
}

// The mean luma of each decoded picture, in order.
std::vector<int> decoded_greys(const std::vector<VideoSample>& samples, std::uint32_t w,
                               std::uint32_t h) {
    TempDir dir;
    write_file(dir.path() / "v.h264", concat(samples));
    int status = 0;
    command_output("ffmpeg -v error -i '" + (dir.path() / "v.h264").string() +
                       "' -f rawvideo -pix_fmt gray '" + (dir.path() / "y.raw").string() + "'",
                   status);
    EXPECT_EQ(status, 0);
    const std::string raw = read_file(dir.path() / "y.raw");
    std::vector<int> means;
    const std::size_t frame = std::size_t{w} * h;
    for (std::size_t at = 0; at + frame <= raw.size(); at += frame) {
        long sum = 0;
        for (std::size_t i = 0; i < frame; ++i)
            sum += static_cast<unsigned char>(raw[at + i]);
        means.push_back(static_cast<int>(sum / static_cast<long>(frame)));
    }
    return means;
}

// While earlier pictures still wait to leave, frames that come are not encoded: the newest
// waits, replacing older ones, and goes out once the link's queue is short again. The
// encoder's target follows the link's estimate.
TEST(VideoPipeline, BusyLinkSendsOnlyTheNewestFrame) {
    LogCapture logs;
    auto rt = base::Runtime::current_thread();
    std::deque<NextFrame> script;
    for (std::uint8_t grey : {40, 80, 120, 160})
        script.push_back(std::optional(solid_frame(64, 64, grey)));
    auto track = std::make_shared<RecordingTrack>();
    bool released = false;
    track->budget = [&] {
        const bool busy = !track->samples.empty() && !released;
        return LinkBudget{500'000,
                          busy ? std::chrono::milliseconds(400) : std::chrono::milliseconds(0)};
    };
    auto encoder = H264Encoder::create(64, 64);
    ASSERT_TRUE(encoder.ok());
    auto handle = spawn_on_quiet_capture(**rt, std::move(*encoder), std::move(script), track);
    auto watch = [&](base::JoinHandle<void> h) -> base::Task<void> {
        co_await base::sleep(std::chrono::milliseconds(150));
        EXPECT_EQ(track->samples.size(), 1u) << "nothing goes out while the link is busy";
        released = true;
        co_await until_written(*track, 2, std::chrono::milliseconds(2500));
        h.abort();
        (void)co_await h.join();
    };
    ASSERT_TRUE((*rt)->block_on(watch(std::move(handle))).ok());
    ASSERT_GE(track->samples.size(), 2u);
    const auto greys = decoded_greys(track->samples, 64, 64);
    ASSERT_GE(greys.size(), 2u);
    // Grey 160 against 40 is about 103 luma steps apart; the older 120 would be 69.
    EXPECT_GT(greys[1] - greys[0], 90) << "the newest frame, not one that waited before it";
    EXPECT_GE(logs.count("encoder target"), 1u) << logs.text();
    EXPECT_NE(logs.text().find("target_bps=425000"), std::string::npos) << logs.text();
}

// A still screen's sharpening waits until nothing is queued, even when the queue is short
// enough for a new frame: a change cannot overtake a sharpening picture it refers to, so a
// queue of them is what a change would wait behind.
TEST(VideoPipeline, SharpeningWaitsForAnEmptyQueue) {
    auto rt = base::Runtime::current_thread();
    std::mt19937 rng(3);
    std::deque<NextFrame> script;
    script.push_back(std::optional(noise_frame(64, 64, rng)));
    auto track = std::make_shared<RecordingTrack>();
    bool drained = false;
    // A low target: the first picture is coarse, so it is sharpened once the screen is still.
    track->budget = [&] { return LinkBudget{30'000, std::chrono::milliseconds(drained ? 0 : 5)}; };
    auto encoder = H264Encoder::create(64, 64);
    ASSERT_TRUE(encoder.ok());
    auto handle = spawn_on_quiet_capture(**rt, std::move(*encoder), std::move(script), track);
    auto watch = [&](base::JoinHandle<void> h) -> base::Task<void> {
        co_await base::sleep(4 * kRefineAfter);
        EXPECT_EQ(track->samples.size(), 1u) << "sharpened while a picture was queued";
        drained = true;
        co_await until_written(*track, 2, std::chrono::milliseconds(500));
        h.abort();
        (void)co_await h.join();
    };
    ASSERT_TRUE((*rt)->block_on(watch(std::move(handle))).ok());
    EXPECT_GE(track->samples.size(), 2u) << "not sharpened once the queue was empty";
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
