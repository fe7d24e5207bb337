#pragma once
// Test parts for the media pipeline: a scripted capture source, a recording track, and
// running a task to its end.

#include "base/channel.hpp"
#include "base/log_capture.hpp"
#include "base/runtime.hpp"
#include "media/capture_source.hpp"
#include "media/video_track.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <random>

namespace tarno::media::testing {

template <class T> T run(base::Task<T> task) {
    auto rt = base::Runtime::current_thread();
    auto r = (*rt)->block_on(std::move(task));
    EXPECT_TRUE(r.ok());
    if constexpr (!std::is_void_v<T>)
        return std::move(r).value();
}

using LogCapture = log::testing::LogCapture;

// A frame of one colour.
inline CapturedFrame solid_frame(std::uint32_t w, std::uint32_t h, std::uint8_t grey = 128) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4, grey);
    return CapturedFrame{FrameBytes(std::move(px)), 0, 1, w, h, w * 4};
}

// A frame of random bytes: what no encoder can code small.
inline CapturedFrame noise_frame(std::uint32_t w, std::uint32_t h, std::mt19937& rng) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (auto& b : px)
        b = static_cast<std::uint8_t>(rng());
    return CapturedFrame{FrameBytes(std::move(px)), 0, 1, w, h, w * 4};
}

using NextFrame = base::Result<std::optional<CapturedFrame>>;

// Plays a script of next_frame results; after the script, waits forever (a quiet
// capture) or ends, as asked.
class ScriptedSource final : public CaptureSource {
public:
    ScriptedSource(std::deque<NextFrame> script, std::vector<MonitorInfo> monitors = {},
                   bool wait_after = false)
        : script_(std::move(script)), monitors_(std::move(monitors)), wait_after_(wait_after) {}
    ~ScriptedSource() override {
        if (destroyed)
            *destroyed = true;
    }

    base::Task<base::Result<std::vector<MonitorInfo>>> list_monitors() override {
        co_return monitors_;
    }
    base::Task<base::Status> select_monitor(std::uint32_t index) override {
        if (selected)
            *selected = index;
        co_return base::Status{};
    }
    base::Task<NextFrame> next_frame() override {
        if (script_.empty()) {
            if (wait_after_)
                co_await never_.receiver.recv();
            co_return std::optional<CapturedFrame>{};
        }
        NextFrame r = std::move(script_.front());
        script_.pop_front();
        co_return r;
    }

    // Left behind for the test when the source is owned by the code under test.
    std::shared_ptr<std::uint32_t> selected;
    std::shared_ptr<bool> destroyed;

private:
    std::deque<NextFrame> script_;
    std::vector<MonitorInfo> monitors_;
    bool wait_after_;
    base::UnboundedChannel<int> never_ = base::unbounded_channel<int>();
};

class RecordingTrack final : public VideoTrack {
public:
    base::Task<base::Status> write_sample(VideoSample sample) override {
        samples.push_back(std::move(sample));
        if (fail)
            co_return base::Error("peer connection closed");
        co_return base::Status{};
    }
    bool take_keyframe_request() override {
        if (keyframe_requests.empty())
            return asked.take();
        bool asked_now = keyframe_requests.front();
        keyframe_requests.pop_front();
        return asked_now;
    }
    base::Task<void> keyframe_requested() override { co_await asked.waiting(); }
    LinkBudget link_budget() override { return budget ? budget() : LinkBudget{}; }
    std::vector<VideoSample> samples;
    std::function<LinkBudget()> budget; // none: no estimate
    bool fail = false;
    std::deque<bool> keyframe_requests; // one answer per frame, then those of `asked`
    KeyframeRequest asked;              // a request that wakes a still screen
};

} // namespace tarno::media::testing
