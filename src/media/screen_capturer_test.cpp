#include "media/screen_capturer.hpp"

#include "base/timeout.hpp"
#include "media/media_testing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tarno::media {
namespace {

using testing::LogCapture;
using testing::run;

// A grabber that plays a script of statuses; each ok frame is 2x2 and carries its
// sequence number in its first byte. After the script it is a static screen: the grab
// waits until interrupted.
class ScriptedGrabber final : public ScreenGrabber {
public:
    explicit ScriptedGrabber(std::deque<CaptureStatus> script) : script_(std::move(script)) {}
    CaptureStatus grab(CapturedFrame& frame) override {
        if (script_.empty()) {
            std::unique_lock lock(m_);
            cv_.wait(lock, [&] { return interrupted_; });
            return CaptureStatus::interrupted;
        }
        const CaptureStatus s = script_.front();
        script_.pop_front();
        if (s == CaptureStatus::ok) {
            std::vector<std::uint8_t> px(16, 0);
            px[0] = ++sequence_;
            frame.data = FrameBytes(std::move(px));
            frame.width = frame.height = 2;
            frame.stride = 8;
        }
        return s;
    }
    void interrupt() override {
        std::lock_guard lock(m_);
        interrupted_ = true;
        cv_.notify_all();
    }
    const base::Error& error() const override { return error_; }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool interrupted_ = false;
    std::deque<CaptureStatus> script_;
    std::uint8_t sequence_ = 0;
    base::Error error_{"device lost"};
};

CapturePlatform scripted(std::deque<CaptureStatus> script, bool open_fails = false) {
    return CapturePlatform{
        [] {
            return base::Result<std::vector<Monitor>>(std::vector<Monitor>{
                {{1, "one", 2, 2, true}, {0, 0, 2, 2}}, {{2, "two", 2, 2, false}, {2, 0, 2, 2}}});
        },
        [script, open_fails](std::uint32_t) -> base::Result<std::unique_ptr<ScreenGrabber>> {
            if (open_fails)
                return base::Error("no shared memory");
            return std::unique_ptr<ScreenGrabber>(std::make_unique<ScriptedGrabber>(script));
        }};
}

// Every frame until the capture ends, then one more call that must say none again.
base::Task<std::vector<CapturedFrame>> drain(CaptureSource& source) {
    std::vector<CapturedFrame> out;
    for (;;) {
        auto f = co_await source.next_frame();
        EXPECT_TRUE(f.ok());
        if (!f.ok() || !*f)
            break;
        out.push_back(std::move(**f));
    }
    auto again = co_await source.next_frame();
    EXPECT_TRUE(again.ok() && !*again);
    co_return out;
}

using S = CaptureStatus;

TEST(ScreenCapturer, MonitorGoneEndsTheRunAfterQueuedFrames) {
    ScreenCapturer capturer(scripted({S::ok, S::reinit, S::ok, S::timeout, S::ok, S::interrupted}));
    ASSERT_TRUE(run(capturer.select_monitor(2)).ok());
    const auto frames = run(drain(capturer));
    // The queue holds two frames, so a slow test thread may miss one in between; what
    // arrives is in order, from monitor 2, and ends with the newest.
    ASSERT_FALSE(frames.empty());
    ASSERT_LE(frames.size(), 3u);
    EXPECT_EQ(frames.back().data.span()[0], 3);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].monitor_index, 2u);
        if (i > 0) {
            EXPECT_GT(frames[i].data.span()[0], frames[i - 1].data.span()[0]);
        }
    }
    EXPECT_EQ(frames[0].data.span()[0], 1);
    EXPECT_GT(frames[0].timestamp_ms, 1'600'000'000'000u);

    // select_monitor starts a new run.
    ASSERT_TRUE(run(capturer.select_monitor(1)).ok());
    EXPECT_FALSE(run(drain(capturer)).empty());
}

TEST(ScreenCapturer, FailuresOnTheThreadAreLoggedAndEndTheRun) {
    struct Case {
        CapturePlatform platform;
        std::string logged;
    } cases[] = {
        {scripted({S::ok, S::error}), "device lost"},
        {scripted({}, /*open_fails=*/true), "no shared memory"},
    };
    for (auto& c : cases) {
        LogCapture logs;
        ScreenCapturer capturer(std::move(c.platform));
        run(drain(capturer)); // a new capturer starts monitor 1 by itself
        const std::string text = logs.text();
        EXPECT_NE(text.find("ERROR"), std::string::npos) << text;
        EXPECT_NE(text.find("tarno_media::capture::windows"), std::string::npos) << text;
        EXPECT_NE(text.find("capture worker exited with an error"), std::string::npos) << text;
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    }
}

TEST(ScreenCapturer, SelectMonitorNumbers) {
    ScreenCapturer capturer(scripted({}));
    EXPECT_EQ(capturer.monitor_index(), 1u);
    ASSERT_TRUE(run(capturer.select_monitor(0)).ok());
    EXPECT_EQ(capturer.monitor_index(), 1u);

    auto unknown = run(capturer.select_monitor(7));
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().display(), "select monitor 7: NotFound");
    EXPECT_EQ(capturer.monitor_index(), 7u);
    // Each later next_frame tries the number again.
    for (int i = 0; i < 2; ++i) {
        auto f = run(capturer.next_frame());
        ASSERT_FALSE(f.ok());
        EXPECT_EQ(f.error().display(), "select monitor 7: NotFound");
    }

    CapturePlatform broken = scripted({});
    broken.list_monitors = [] {
        return base::Result<std::vector<Monitor>>(base::Error("enumerate monitors: no display"));
    };
    ScreenCapturer no_display(std::move(broken));
    auto f = run(no_display.next_frame());
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().display(), "select monitor 1: enumerate monitors: no display");
    EXPECT_FALSE(run(no_display.list_monitors()).ok());

    auto listed = run(capturer.list_monitors());
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(*listed, (std::vector<MonitorInfo>{{1, "one", 2, 2, true}, {2, "two", 2, 2, false}}));
}

// A consumer that falls behind misses pictures in between, never the latest: the screen may
// stay still after it, and then no later frame would bring that change.
TEST(ScreenCapturer, AConsumerBehindStillGetsTheLatestPicture) {
    ScreenCapturer capturer(scripted({S::ok, S::ok, S::ok, S::ok, S::ok}));
    ASSERT_TRUE(run(capturer.select_monitor(1)).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the capture runs ahead
    std::vector<int> seen;
    while (seen.empty() || seen.back() != 5) {
        // After the fifth frame the screen is still: a lost one would never come.
        auto f = run(base::timeout(std::chrono::seconds(10), capturer.next_frame()));
        ASSERT_TRUE(f.ok()) << "the latest picture never came; seen "
                            << ::testing::PrintToString(seen);
        ASSERT_TRUE(f->ok() && **f);
        seen.push_back((***f).data.span()[0]);
    }
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.front(), 1);
}

// A static screen delivers nothing; stop (here: destruction and select_monitor) wakes the
// thread's wait rather than waiting for a frame.
TEST(ScreenCapturer, StopEndsAQuietCapture) {
    for (int i = 0; i < 20; ++i) {
        ScreenCapturer capturer(scripted({}));
        ASSERT_TRUE(run(capturer.select_monitor(1)).ok());
        ASSERT_TRUE(run(capturer.select_monitor(2)).ok());
    }
}

TEST(ScreenCapturer, CapturesTheXScreen) {
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no DISPLAY";
    auto source = make_capture_source();
    auto monitors = run(source->list_monitors());
    ASSERT_TRUE(monitors.ok()) << monitors.error().display();
    const MonitorInfo& m = monitors->at(0);
    // The first frame comes at once; later ones only when the screen changes (see the
    // capture tests on a display of their own).
    auto f = run(source->next_frame());
    ASSERT_TRUE(f.ok() && *f);
    EXPECT_EQ((*f)->monitor_index, 1u);
    EXPECT_EQ((*f)->width, m.width);
    EXPECT_EQ((*f)->height, m.height);
    EXPECT_EQ((*f)->data.size(), std::size_t{(*f)->height} * (*f)->stride);
}

} // namespace
} // namespace tarno::media
