#include "media/x11/testing/scrolling_page.hpp"

#include <algorithm>
#include <chrono>
#include <span>

namespace tarno::media::x11 {
namespace {

constexpr std::chrono::milliseconds kStepInterval{33};

} // namespace

ScrollingPage::ScrollingPage(std::vector<std::uint8_t> page, std::uint16_t width,
                             std::uint16_t view_height)
    : page_(std::move(page)), width_(width), view_height_(view_height),
      rows_(static_cast<std::uint32_t>(page_.size() / (std::size_t{width} * 4))),
      picture_(std::span(page_).first(std::size_t{width} * view_height * 4), width, view_height) {}

ScrollingPage::~ScrollingPage() {
    wait();
}

void ScrollingPage::scroll(int step, int frames) {
    wait();
    scroller_ = std::thread([this, step, frames] {
        auto due = std::chrono::steady_clock::now();
        for (int i = 0; i < frames; ++i) {
            due += kStepInterval;
            std::this_thread::sleep_until(due);
            if (std::chrono::steady_clock::now() - due > kStepInterval)
                ++late_;
            std::lock_guard lock(m_);
            show_locked(top_ + static_cast<std::uint32_t>(step));
        }
    });
}

void ScrollingPage::wait() {
    if (scroller_.joinable())
        scroller_.join();
}

void ScrollingPage::show(std::uint32_t top) {
    std::lock_guard lock(m_);
    show_locked(top);
}

void ScrollingPage::show_locked(std::uint32_t top) {
    top_ = std::min(top, rows_ - view_height_);
    picture_.update(std::span(page_).subspan(std::size_t{top_} * width_ * 4,
                                             std::size_t{width_} * view_height_ * 4));
}

} // namespace tarno::media::x11
