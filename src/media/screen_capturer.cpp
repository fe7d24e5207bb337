#include "media/screen_capturer.hpp"

#include "base/log.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <system_error>

namespace tarno::media {

namespace {

constexpr std::string_view kTarget = "tarno_media::capture::windows";
// Linux allows 15 characters in a thread name.
constexpr const char* kThreadName = "tarno-capture";

std::uint64_t now_unix_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0)
        return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool stop_asked(StopSignal& stop) {
    std::lock_guard lock(stop.m);
    return stop.stop;
}

// Lets stop reach the grabber while it waits for a change, and takes that away before
// the grabber goes.
class InterruptHook {
public:
    InterruptHook(StopSignal& stop, ScreenGrabber& grabber) : stop_(stop) {
        std::lock_guard lock(stop_.m);
        stop_.interrupt = [&grabber] { grabber.interrupt(); };
        // Asked before the hook was there: the grabber's first wait must still end.
        if (stop_.stop)
            grabber.interrupt();
    }
    ~InterruptHook() {
        std::lock_guard lock(stop_.m);
        stop_.interrupt = nullptr;
    }
    InterruptHook(const InterruptHook&) = delete;
    InterruptHook& operator=(const InterruptHook&) = delete;

private:
    StopSignal& stop_;
};

// Hands one frame over without waiting. False once stop was asked.
bool deliver_frame(CapturedFrame frame, base::BoundedSender<CapturedFrame>& frames,
                   StopSignal& stop, std::uint32_t monitor_index) {
    if (stop_asked(stop))
        return false;
    frame.timestamp_ms = now_unix_ms();
    frame.monitor_index = monitor_index;
    // A full queue gives up its newest frame for this one: frames are whole pictures, and
    // the screen may stay still after this change, so no later frame would bring it. A gone
    // consumer drops it; the capture goes on.
    (void)frames.send_replacing_newest(std::move(frame));
    return true;
}

void run_capture(const CapturePlatform& platform, base::BoundedSender<CapturedFrame>& frames,
                 StopSignal& stop, std::uint32_t monitor_index) {
    auto grabber = platform.open_grabber(monitor_index);
    if (!grabber) {
        log::error(kTarget, "capture worker exited with an error",
                   {log::report_field("error", grabber.error().full())});
        return;
    }
    InterruptHook hook(stop, **grabber);
    for (;;) {
        if (stop_asked(stop))
            return;
        CapturedFrame frame;
        switch ((*grabber)->grab(frame)) {
        case CaptureStatus::ok:
            if (!deliver_frame(std::move(frame), frames, stop, monitor_index))
                return;
            break;
        case CaptureStatus::reinit:
        case CaptureStatus::timeout:
            break;
        case CaptureStatus::interrupted:
            return; // the monitor went away (or stop): the end of the capture, not a failure
        case CaptureStatus::error:
            log::error(kTarget, "capture worker exited with an error",
                       {log::report_field("error", (*grabber)->error().full())});
            return;
        }
    }
}

} // namespace

ScreenCapturer::ScreenCapturer(CapturePlatform platform) : platform_(std::move(platform)) {}

ScreenCapturer::~ScreenCapturer() {
    stop();
}

base::Task<base::Result<std::vector<MonitorInfo>>> ScreenCapturer::list_monitors() {
    auto monitors = platform_.list_monitors();
    if (!monitors)
        co_return std::move(monitors).error();
    std::vector<MonitorInfo> out;
    out.reserve(monitors->size());
    for (auto& m : *monitors)
        out.push_back(std::move(m.info));
    co_return out;
}

base::Task<base::Status> ScreenCapturer::select_monitor(std::uint32_t index) {
    stop();
    monitor_index_ = index == 0 ? 1 : index;
    co_return start(monitor_index_);
}

base::Task<base::Result<std::optional<CapturedFrame>>> ScreenCapturer::next_frame() {
    if (!frames_) {
        if (auto started = start(monitor_index_); !started)
            co_return std::move(started).error();
    }
    co_return co_await frames_->recv();
}

base::Status ScreenCapturer::start(std::uint32_t index) {
    auto monitors = platform_.list_monitors();
    if (!monitors)
        return base::Error(fmt::format("select monitor {}: {}", index, monitors.error().display()));
    if (find_monitor(*monitors, index) == nullptr)
        return base::Error(fmt::format("select monitor {}: NotFound", index));

    auto channel = base::bounded_channel<CapturedFrame>(kFrameQueueCapacity);
    auto signal = std::make_shared<StopSignal>();
    std::thread thread;
    try {
        thread = std::thread(
            [platform = platform_, sender = std::move(channel.sender), signal, index]() mutable {
                pthread_setname_np(pthread_self(), kThreadName);
                run_capture(platform, sender, *signal, index);
                // The sender goes with this lambda, which closes the queue.
            });
    } catch (const std::system_error& e) {
        return base::Error::from_errno(e.code().value()).context("spawn capture thread");
    }
    frames_.emplace(std::move(channel.receiver));
    worker_.emplace(Worker{std::move(signal), std::move(thread)});
    return {};
}

void ScreenCapturer::stop() {
    if (worker_) {
        {
            std::lock_guard lock(worker_->stop->m);
            worker_->stop->stop = true;
            if (worker_->stop->interrupt)
                worker_->stop->interrupt();
        }
        if (worker_->thread.joinable())
            worker_->thread.join();
        worker_.reset();
    }
    frames_.reset();
}

} // namespace tarno::media
