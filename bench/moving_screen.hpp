#pragma once
// Screens for the benchmarks that need frames: the capture sends a frame only when the
// picture changes, so a figure about frames needs a screen that keeps changing.

#include "media/x11/testing/screen_picture.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

namespace tarno::bench {

struct Size {
    std::uint16_t width = 0, height = 0;
};

// The primary monitor's size, else the first one's; none without an X screen.
std::optional<Size> screen_size();

// Panels, gradients and text-like strokes; `shift` scrolls the strokes.
std::vector<std::uint8_t> desktop(Size s, int shift);

// A region of the screen that scrolls one step per frame (media::kFrameInterval), like a
// page being read; its own thread and X connection. Its CPU time is kept apart from the
// host's.
class Animator {
public:
    Animator(Size size, std::int16_t left, std::int16_t top);
    ~Animator();
    Animator(const Animator&) = delete;
    Animator& operator=(const Animator&) = delete;

    // CPU seconds its thread has used so far.
    double cpu_seconds() const { return static_cast<double>(cpu_us_.load()) / 1e6; }

private:
    void run(Size size, std::int16_t left, std::int16_t top);
    std::atomic<bool> stop_{false};
    std::atomic<long long> cpu_us_{0};
    std::thread thread_;
};

// The desktop picture over the whole screen and, when `moving`, an Animator on its middle
// (half the width, half the height).
class DesktopScreen {
public:
    DesktopScreen(Size screen, bool moving);

    // Null on a still screen.
    const Animator* animator() const { return animator_ ? &*animator_ : nullptr; }

private:
    media::x11::ScreenPicture shown_;
    std::optional<Animator> animator_;
};

} // namespace tarno::bench
