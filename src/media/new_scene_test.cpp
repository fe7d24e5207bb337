#include "media/h264_encoder.hpp"
#include "media/new_scene.hpp"
#include "media/test_support.hpp"
#include "media/x11/testing/text_page.hpp"
#include "media/yuv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarno::media {
namespace {

constexpr std::uint32_t kW = 1280, kH = 720;

// The luma of rows [top, top + kH) of a B,G,R,X page kW wide.
std::vector<std::uint8_t> luma(const std::vector<std::uint8_t>& bgra, std::uint32_t top = 0) {
    I420Frame f(kW, kH);
    f.fill_from_bgra(std::span(bgra).subspan(std::size_t{top} * kW * 4), kW * 4);
    return {f.y().begin(), f.y().end()};
}

std::vector<std::uint8_t> flat(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    std::vector<std::uint8_t> px(std::size_t{kW} * kH * 4);
    for (std::size_t i = 0; i < px.size(); i += 4)
        px[i] = b, px[i + 1] = g, px[i + 2] = r;
    return px;
}

// `from` with a w x h block of `other` at x, y.
std::vector<std::uint8_t> with_block(std::vector<std::uint8_t> from,
                                     const std::vector<std::uint8_t>& other, std::uint32_t x,
                                     std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    for (std::uint32_t j = y; j < y + h; ++j)
        std::copy_n(&other[(std::size_t{j} * kW + x) * 4], w * 4,
                    &from[(std::size_t{j} * kW + x) * 4]);
    return from;
}

// Whether the codec codes an IDR picture of `after` after one of `before`, left to itself.
bool codec_codes_key_picture(const std::vector<std::uint8_t>& before,
                             const std::vector<std::uint8_t>& after) {
    auto enc = H264Encoder::create(kW, kH);
    auto frame = [](const std::vector<std::uint8_t>& px) {
        return CapturedFrame{FrameBytes(std::vector<std::uint8_t>(
                                 px.begin(), px.begin() + std::size_t{kW} * kH * 4)),
                             0,
                             1,
                             kW,
                             kH,
                             kW * 4};
    };
    EXPECT_TRUE(enc->encode(frame(before)).ok());
    enc->take_output();
    EXPECT_TRUE(enc->encode(frame(after)).ok());
    auto out = enc->take_output();
    return out && testing::has_idr_slice(*out);
}

std::vector<std::uint8_t> rows_from(const std::vector<std::uint8_t>& page, std::uint32_t top) {
    return {page.begin() + std::size_t{top} * kW * 4,
            page.begin() + std::size_t{top + kH} * kW * 4};
}

// What the codec makes a key picture of, and what it codes against the picture before, each
// case checked against the codec too: a new page, a screen of another colour, against a scroll
// (the codec finds it), a small change, a window over half the screen, the same picture. A
// scroll moves every textured block, so it is told apart only by finding it. One the codec
// does not find (a long one) is not taken for a new scene: it is left to the codec.
TEST(NewScene, IsWhatTheCodecCodesAsAKeyPicture) {
    auto page = x11::render_text_page(kW, kH + 400, 1);
    auto other = x11::render_text_page(kW, kH + 400, 2);
    auto term = x11::render_text_page(kW, kH, 3, x11::TextLayout::terminal);
    ASSERT_TRUE(page && other && term) << (page ? other ? term : other : page).error().full();
    const auto base = rows_from(*page, 0);
    struct Case {
        std::string name;
        std::vector<std::uint8_t> before, after;
        bool new_scene;
        bool codec_key_picture;
    } cases[] = {
        {"another page", base, rows_from(*other, 0), true, true},
        {"a terminal over a document", base, *term, true, true},
        {"another colour", flat(250, 250, 250), flat(40, 120, 200), true, true},
        {"text over a flat screen", flat(255, 255, 255), base, true, true},
        {"scrolled 8 px", base, rows_from(*page, 8), false, false},
        {"scrolled 40 px", base, rows_from(*page, 40), false, false},
        {"scrolled back 40 px", rows_from(*page, 40), base, false, false},
        {"scrolled 400 px", base, rows_from(*page, 400), false, true},
        {"a 320x180 change", base, with_block(base, *other, 480, 270, 320, 180), false, false},
        {"a window over half the screen", base, with_block(base, *other, 0, 0, kW / 2, kH), false,
         false},
        {"the same picture", base, base, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_new_scene(luma(c.before), luma(c.after), kW, kH), c.new_scene) << c.name;
        EXPECT_EQ(codec_codes_key_picture(c.before, c.after), c.codec_key_picture)
            << c.name << ", codec";
    }
}

TEST(NewScene, DetailGrowsWithText) {
    auto page = x11::render_text_page(kW, kH, 1);
    ASSERT_TRUE(page) << page.error().full();
    EXPECT_EQ(luma_detail(luma(flat(40, 120, 200)), kW, kH), 0u);
    const auto half = luma(with_block(flat(255, 255, 255), *page, 0, 0, kW, kH / 2));
    const auto whole = luma(*page);
    EXPECT_GT(luma_detail(whole, kW, kH), luma_detail(half, kW, kH) * 3 / 2);
    EXPECT_EQ(luma_detail(whole, kW, kH - 1),
              luma_detail(std::span(whole).first(kW * (kH - 1)), kW, kH - 1));
}

} // namespace
} // namespace tarno::media
