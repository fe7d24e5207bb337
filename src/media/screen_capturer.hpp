#pragma once
// Captures one monitor on a thread of its own, which grabs a frame every 33 ms (the
// pace the video pipeline assumes) and offers it to a queue of two frames; a frame that
// finds the queue full is dropped, so a slow consumer never slows the capture.

#include "base/channel.hpp"
#include "media/capture_source.hpp"
#include "media/screen_grabber.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tarno::media {

inline constexpr std::chrono::milliseconds kCaptureInterval{33};
inline constexpr std::size_t kFrameQueueCapacity = 2;

// What the capturer needs of the platform; tests put scripted parts in.
struct CapturePlatform {
    std::function<base::Result<std::vector<Monitor>>()> list_monitors;
    std::function<base::Result<std::unique_ptr<ScreenGrabber>>(std::uint32_t)> open_grabber;

    static CapturePlatform native();
};

// Shared by the owner and the capture thread: set once, wakes the thread's wait.
struct StopSignal {
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
};

class ScreenCapturer final : public CaptureSource {
public:
    explicit ScreenCapturer(CapturePlatform platform = CapturePlatform::native());
    ~ScreenCapturer() override;

    base::Task<base::Result<std::vector<MonitorInfo>>> list_monitors() override;
    base::Task<base::Status> select_monitor(std::uint32_t index) override;
    base::Task<base::Result<std::optional<CapturedFrame>>> next_frame() override;

    std::uint32_t monitor_index() const { return monitor_index_; }

private:
    struct Worker {
        std::shared_ptr<StopSignal> stop;
        std::thread thread;
    };

    base::Status start(std::uint32_t index);
    void stop();

    CapturePlatform platform_;
    std::optional<Worker> worker_;
    std::optional<base::BoundedReceiver<CapturedFrame>> frames_;
    std::uint32_t monitor_index_ = 1;
};

} // namespace tarno::media
