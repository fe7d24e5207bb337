#pragma once
// Captures one monitor on a thread of its own, which takes a frame whenever the platform
// reports a change of the picture (no timer of its own) and offers it to a queue of two
// frames; a frame that finds the queue full takes the place of the newest one there, so a
// slow consumer never slows the capture and still gets the latest picture.

#include "base/channel.hpp"
#include "media/capture_source.hpp"
#include "media/screen_grabber.hpp"

#include <functional>
#include <mutex>
#include <thread>

namespace tarno::media {

inline constexpr std::size_t kFrameQueueCapacity = 2;

// What the capturer needs of the platform; tests put scripted parts in.
struct CapturePlatform {
    std::function<base::Result<std::vector<Monitor>>()> list_monitors;
    std::function<base::Result<std::unique_ptr<ScreenGrabber>>(std::uint32_t)> open_grabber;

    static CapturePlatform native();
};

// Shared by the owner and the capture thread: set once; `interrupt`, present while the
// thread's grabber exists, ends the grabber's wait for a change.
struct StopSignal {
    std::mutex m;
    bool stop = false;
    std::function<void()> interrupt;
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
