#include "moving_screen.hpp"
#include "media/monitors.hpp"
#include "media/video_pipeline.hpp"

#include <sys/resource.h>

namespace tarno::bench {

std::optional<Size> screen_size() {
    auto listed = media::list_monitors();
    if (!listed || listed->empty())
        return std::nullopt;
    const media::Monitor* chosen = media::primary_or_first(*listed);
    return Size{static_cast<std::uint16_t>(chosen->info.width),
                static_cast<std::uint16_t>(chosen->info.height)};
}

std::vector<std::uint8_t> desktop(Size s, int shift) {
    std::vector<std::uint8_t> px(std::size_t{s.width} * s.height * 4);
    for (std::uint32_t j = 0; j < s.height; ++j)
        for (std::uint32_t x = 0; x < s.width; ++x) {
            std::uint8_t* p = &px[(std::size_t{j} * s.width + x) * 4];
            const bool panel = (x / 320 + j / 270) % 2 == 0;
            const bool stroke = panel && (x + 3 * shift) % 9 < 2 && (j + shift) % 20 < 10;
            p[0] = stroke ? 30 : panel ? 240 : static_cast<std::uint8_t>(x * 255 / s.width);
            p[1] = stroke ? 30 : panel ? 235 : static_cast<std::uint8_t>(j * 255 / s.height);
            p[2] = stroke ? 30 : panel ? 225 : 120;
            p[3] = 255;
        }
    return px;
}

Animator::Animator(Size size, std::int16_t left, std::int16_t top)
    : thread_([this, size, left, top] { run(size, left, top); }) {}

Animator::~Animator() {
    stop_ = true;
    thread_.join();
}

void Animator::run(Size size, std::int16_t left, std::int16_t top) {
    std::vector<std::vector<std::uint8_t>> frames;
    for (int i = 0; i < 8; ++i)
        frames.push_back(desktop(size, i));
    media::x11::ScreenPicture picture(frames[0], size.width, size.height, left, top);
    auto due = std::chrono::steady_clock::now();
    for (std::size_t i = 1; !stop_; ++i) {
        due += media::kFrameInterval;
        std::this_thread::sleep_until(due);
        picture.update(frames[i % frames.size()]);
        rusage u{};
        getrusage(RUSAGE_THREAD, &u);
        cpu_us_ = (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1'000'000LL + u.ru_utime.tv_usec +
                  u.ru_stime.tv_usec;
    }
}

DesktopScreen::DesktopScreen(Size screen, bool moving)
    : shown_(desktop(screen, 0), screen.width, screen.height) {
    if (moving)
        animator_.emplace(Size{static_cast<std::uint16_t>(screen.width / 2),
                               static_cast<std::uint16_t>(screen.height / 2)},
                          static_cast<std::int16_t>(screen.width / 4),
                          static_cast<std::int16_t>(screen.height / 4));
}

} // namespace tarno::bench
