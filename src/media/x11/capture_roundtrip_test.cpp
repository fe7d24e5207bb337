// A known picture on the X screen goes through capture, conversion and encoding, and the
// decoded stream matches it.
#include "media/capture_selftest.hpp"
#include "media/media_testing.hpp"
#include "media/monitors.hpp"
#include "media/test_support.hpp"
#include "media/x11/testing/display_fixture.hpp"
#include "media/x11/testing/screen_picture.hpp"
#include "media/x11/testing/test_pointer.hpp"
#include "media/yuv.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace tarno::media {
namespace {

// Panels, a gradient and thin dark strokes, like windows with text.
std::vector<std::uint8_t> desktop_picture(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (std::uint32_t j = 0; j < h; ++j)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(std::size_t{j} * w + x) * 4];
            const bool panel = (x / 240 + j / 180) % 2 == 0;
            const bool stroke = panel && x % 9 < 2 && j % 20 < 10;
            p[0] = stroke ? 30 : panel ? 240 : static_cast<std::uint8_t>(x * 255 / w);
            p[1] = stroke ? 30 : panel ? 235 : static_cast<std::uint8_t>(j * 255 / h);
            p[2] = stroke ? 30 : panel ? 225 : 120;
        }
    return px;
}

double psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    double se = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    if (se == 0)
        return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

using CaptureRoundTrip = x11::testing::DisplayTest;

TEST_F(CaptureRoundTrip, DecodedStreamMatchesTheScreen) {
    auto monitors = list_monitors();
    ASSERT_TRUE(monitors.ok());
    const auto w = static_cast<std::uint32_t>(monitors->at(0).rect.width) / 2 * 2;
    const auto h = static_cast<std::uint32_t>(monitors->at(0).rect.height) / 2 * 2;
    const auto picture = desktop_picture(w, h);
    x11::ScreenPicture shown(picture, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h));
    auto pointer = x11::TestPointer::hidden();

    testing::TempDir dir;
    const auto out = dir.path() / "screen.h264";
    // The capture takes a frame per change: repaint the same picture until it has its frames.
    std::atomic<bool> done{false};
    std::thread painter([&] {
        while (!done.load()) {
            shown.update(picture);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    auto st = testing::run(capture_selftest({"--frames", "10", "--out", out.string()}));
    done = true;
    painter.join();
    ASSERT_TRUE(st.ok()) << st.error().full();
    // The rate control may skip pictures after the large first one.
    const std::string probed = testing::probe_h264(out);
    ASSERT_TRUE(probed.starts_with(fmt::format("h264,{},{},", w, h))) << probed;

    // Compare in the encoder's own colour space: the last decoded picture's planes
    // against our conversion of the picture.
    int status = 0;
    const std::string decoded = testing::command_output(
        "ffmpeg -v error -i '" + out.string() + "' -f rawvideo -pix_fmt yuv420p -", status);
    ASSERT_EQ(status, 0);
    const std::size_t luma = std::size_t{w} * h, chroma = luma / 4;
    const std::size_t picture_bytes = luma + 2 * chroma;
    ASSERT_GE(decoded.size(), picture_bytes);
    ASSERT_EQ(decoded.size() % picture_bytes, 0u);
    const auto* last =
        reinterpret_cast<const std::uint8_t*>(decoded.data()) + decoded.size() - picture_bytes;
    I420Frame want(w, h);
    want.fill_from_bgra(picture, std::size_t{w} * 4);
    const double y = psnr(want.y(), {last, luma});
    const double u = psnr(want.u(), {last + luma, chroma});
    const double v = psnr(want.v(), {last + luma + chroma, chroma});
    EXPECT_GT(y, 30.0);
    EXPECT_GT(u, 30.0);
    EXPECT_GT(v, 30.0);
    RecordProperty("psnr", fmt::format("Y {:.1f} U {:.1f} V {:.1f}", y, u, v));
}

} // namespace
} // namespace tarno::media
