#include "media/h264_encoder.hpp"
#include "media/test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

namespace tarno::media {
namespace {

// Screen-like content: flat panels, a gradient and some sharp text-like strokes.
CapturedFrame screen_frame(std::uint32_t w, std::uint32_t h, int shift = 0) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (std::uint32_t j = 0; j < h; ++j)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(std::size_t{j} * w + x) * 4];
            const bool panel = (x / 64 + j / 48) % 2 == 0;
            const bool stroke = ((x + shift) % 17 < 2) && (j % 23 < 12);
            p[0] = stroke ? 20 : panel ? 230 : static_cast<std::uint8_t>(x * 255 / w);
            p[1] = stroke ? 20 : panel ? 220 : static_cast<std::uint8_t>(j * 255 / h);
            p[2] = stroke ? 20 : panel ? 200 : 90;
        }
    return CapturedFrame{FrameBytes(std::move(px)), 0, 1, w, h, w * 4};
}

CapturedFrame noise_frame(std::uint32_t w, std::uint32_t h, std::mt19937& rng) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (auto& b : px)
        b = static_cast<std::uint8_t>(rng());
    return CapturedFrame{FrameBytes(std::move(px)), 0, 1, w, h, w * 4};
}

TEST(H264Encoder, SizeRules) {
    struct Case {
        std::uint32_t w, h;
        const char* error; // at create
    } cases[] = {
        {1920, 1080, nullptr},
        {1921, 1080, "H.264 encoder requires even dimensions (got 1921x1080)"},
        {1920, 1081, "H.264 encoder requires even dimensions (got 1920x1081)"},
    };
    for (const auto& c : cases) {
        auto enc = H264Encoder::create(c.w, c.h);
        if (c.error == nullptr) {
            EXPECT_TRUE(enc.ok()) << c.w << "x" << c.h;
        } else {
            ASSERT_FALSE(enc.ok());
            EXPECT_EQ(enc.error().display(), c.error);
        }
    }

    auto enc = H264Encoder::create(1920, 1080);
    ASSERT_TRUE(enc.ok());
    auto mismatch = enc->encode(screen_frame(1920, 1082));
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error().display(), "frame 1920x1082 does not match encoder 1920x1080");
    EXPECT_EQ(enc->take_output(), std::nullopt);
}

TEST(H264Encoder, ResolutionLimitFailsEveryFrame) {
    struct Case {
        std::uint32_t w, h;
        bool ok;
    } cases[] = {{5120, 1440, false}, {3842, 2160, false}, {3840, 2162, false}, {2160, 3840, true}};
    for (const auto& c : cases) {
        auto enc = H264Encoder::create(c.w, c.h);
        ASSERT_TRUE(enc.ok());
        const CapturedFrame f = screen_frame(c.w, c.h);
        for (int i = 0; i < (c.ok ? 1 : 2); ++i) {
            auto st = enc->encode(f);
            ASSERT_EQ(st.ok(), c.ok) << c.w << "x" << c.h;
            if (!c.ok) {
                EXPECT_EQ(
                    st.error().chain(),
                    (std::vector<std::string>{
                        "encode frame",
                        "Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical"}));
            }
        }
    }
}

TEST(H264Encoder, PendingOutputIsTakenOnceAndReplacedOnlyByOutput) {
    std::mt19937 rng(3);

    // The reference: each picture's output taken at once.
    auto ref = H264Encoder::create(320, 240);
    ASSERT_TRUE(ref->encode(screen_frame(320, 240)).ok());
    const auto first = ref->take_output();
    ASSERT_TRUE(ref->encode(screen_frame(320, 240, 5)).ok());
    const auto second = ref->take_output();
    ASSERT_TRUE(first && second);

    // Two productive encodes without a take keep only the second picture.
    auto enc = H264Encoder::create(320, 240);
    EXPECT_EQ(enc->take_output(), std::nullopt);
    ASSERT_TRUE(enc->encode(screen_frame(320, 240)).ok());
    ASSERT_TRUE(enc->encode(screen_frame(320, 240, 5)).ok());
    EXPECT_EQ(enc->take_output(), second);
    EXPECT_EQ(enc->take_output(), std::nullopt);

    // Noise far over the bitrate: the rate control skips no picture, since a skipped change
    // would reach the client only with the next one.
    auto noisy = H264Encoder::create(1280, 720);
    ASSERT_TRUE(noisy->encode(noise_frame(1280, 720, rng)).ok());
    auto idr = noisy->take_output();
    ASSERT_TRUE(idr);
    EXPECT_GT(idr->size(), 100000u) << "not the first picture's output";
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(noisy->encode(noise_frame(1280, 720, rng)).ok());
        EXPECT_TRUE(noisy->take_output()) << "picture " << i + 2 << " skipped";
    }
}

TEST(H264Encoder, OutputIsAnAnnexBStreamThatDecodes) {
    testing::TempDir dir;
    auto enc = H264Encoder::create(640, 360);
    ASSERT_TRUE(enc.ok());
    std::vector<std::uint8_t> stream;
    int pictures = 0;
    for (int i = 0; i < 12; ++i) {
        if (i == 8)
            enc->force_intra();
        ASSERT_TRUE(enc->encode(screen_frame(640, 360, i)).ok());
        auto out = enc->take_output();
        if (!out)
            continue;
        if (pictures == 0) {
            ASSERT_GE(out->size(), 4u);
            EXPECT_TRUE(std::equal(out->begin(), out->begin() + 4,
                                   std::vector<std::uint8_t>{0, 0, 0, 1}.begin()));
        }
        if (i == 8) {
            // A forced IDR carries an IDR slice (NAL type 5).
            bool idr = false;
            for (std::size_t k = 0; k + 4 < out->size(); ++k)
                if ((*out)[k] == 0 && (*out)[k + 1] == 0 && (*out)[k + 2] == 1 &&
                    ((*out)[k + 3] & 0x1f) == 5)
                    idr = true;
            EXPECT_TRUE(idr);
        }
        ++pictures;
        stream.insert(stream.end(), out->begin(), out->end());
    }
    testing::write_file(dir.path() / "out.h264", stream);
    EXPECT_EQ(testing::probe_h264(dir.path() / "out.h264"),
              fmt::format("h264,640,360,{}", pictures));
}

} // namespace
} // namespace tarno::media
