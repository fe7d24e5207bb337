#pragma once
// For tests and benchmarks: a page taller than the screen, shown in a window over the top of
// the screen and scrolled a fixed number of rows every 33 ms on a thread of its own, the way a
// reader scrolls a document; between scrolls it stays still.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "media/x11/testing/screen_picture.hpp"

namespace tarno::media::x11 {

class ScrollingPage {
public:
    // `page`: `width` pixels wide (4 bytes each, B,G,R,X, rows packed) and at least `view_height`
    // rows; its top `view_height` rows are shown at (0, 0) once this returns.
    ScrollingPage(std::vector<std::uint8_t> page, std::uint16_t width, std::uint16_t view_height);
    ~ScrollingPage();
    ScrollingPage(const ScrollingPage&) = delete;
    ScrollingPage& operator=(const ScrollingPage&) = delete;

    // Moves the page up `step` rows every 33 ms, `frames` times, from where it stands; returns
    // at once. It stops at the page's end. A scroll still under way is finished first.
    void scroll(int step, int frames);
    // Returns once the scroll under way (if any) is over.
    void wait();
    // Shows the page from row `top` at once: the whole view changes in one step.
    void show(std::uint32_t top);
    // Steps of the scrolls so far that were shown more than a whole interval late.
    int late_steps() const { return late_.load(); }

private:
    void show_locked(std::uint32_t top);
    std::vector<std::uint8_t> page_;
    std::uint16_t width_, view_height_;
    std::uint32_t rows_;
    std::mutex m_; // the picture and where it stands
    ScreenPicture picture_;
    std::uint32_t top_ = 0;
    std::atomic<int> late_{0};
    std::thread scroller_;
};

} // namespace tarno::media::x11
