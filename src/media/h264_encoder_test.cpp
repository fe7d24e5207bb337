#include "base/log_capture.hpp"
#include "media/h264_encoder.hpp"
#include "media/h264_slice_qp.hpp"
#include "media/media_testing.hpp"
#include "media/packaged_h264_codec.hpp"
#include "media/test_support.hpp"
#include "media/x11/testing/text_page.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <thread>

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

// Pages of 12 px text (DejaVu Sans), black on white as a document shows it, rendered once.
class TextPages : public ::testing::Test {
protected:
    static constexpr std::uint32_t kPageWidth = 1920;
    static constexpr std::uint32_t kPageHeight = 2400;

    static void SetUpTestSuite() {
        testing::TempDir dir;
        for (int page = 0; page < 2; ++page) {
            std::string text;
            std::minstd_rand rng(page + 1);
            const char* words[] = {"the",      "of",     "and",     "to",   "in",
                                   "is",       "for",    "with",    "on",   "encoder",
                                   "picture,", "screen", "stream.", "rate", "quantiser",
                                   "frame;",   "window", "text",    "page", "scroll",
                                   "session:", "client", "1280",    "0.5",  "38.4"};
            for (int line = 0; line < 160; ++line) {
                const int n = 20 + static_cast<int>(rng() % 40);
                for (int w = 0; w < n; ++w)
                    text += std::string(words[rng() % std::size(words)]) + " ";
                text += "\n";
            }
            testing::write_file(
                dir.path() / "text.txt",
                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
            int status = 0;
            testing::command_output(
                fmt::format(
                    "ffmpeg -loglevel error -y -f lavfi -i color=white:s={}x{},format=bgra "
                    "-frames:v 1 -vf drawtext=fontfile={}:textfile='{}':fontsize=12:"
                    "fontcolor=black:x=12:y=6:line_spacing=3 -f rawvideo -pix_fmt bgra '{}'",
                    kPageWidth, kPageHeight, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                    (dir.path() / "text.txt").string(), (dir.path() / "page").string()),
                status);
            ASSERT_EQ(status, 0);
            const std::string px = testing::read_file(dir.path() / "page");
            ASSERT_EQ(px.size(), std::size_t{kPageWidth} * kPageHeight * 4);
            pages_[page] = std::make_shared<std::vector<std::uint8_t>>(px.begin(), px.end());
        }
    }

    void SetUp() override { ASSERT_TRUE(pages_[0] && pages_[1]) << "no pages of text (ffmpeg)"; }

    // The w x h window of a page whose top is row y.
    static CapturedFrame window(int page, std::uint32_t w, std::uint32_t h, std::uint32_t y) {
        const auto& px = pages_[page];
        std::span<const std::uint8_t> rows(px->data() + std::size_t{y} * kPageWidth * 4,
                                           std::size_t{h} * kPageWidth * 4);
        return CapturedFrame{FrameBytes(px, rows), 0, 1, w, h, kPageWidth * 4};
    }

    static inline std::shared_ptr<std::vector<std::uint8_t>> pages_[2];
};

// The pictures an encoder gave, in order.
struct Encoded {
    std::vector<std::vector<std::uint8_t>> pictures;

    void take(H264Encoder& enc) {
        if (auto out = enc.take_output())
            pictures.push_back(std::move(*out));
    }
    std::size_t bytes(std::size_t from = 0) const {
        std::size_t n = 0;
        for (std::size_t i = from; i < pictures.size(); ++i)
            n += pictures[i].size();
        return n;
    }
    std::vector<std::uint8_t> stream() const {
        std::vector<std::uint8_t> all;
        for (const auto& p : pictures)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    }
};

struct Psnr {
    double y = 0, all = 0; // luma; all three planes' samples
};

// The pictures as ffmpeg decodes them, I420 one after the other; what it said on standard error
// goes to `errors`.
std::string decode(const Encoded& encoded, std::string* errors = nullptr) {
    testing::TempDir dir;
    testing::write_file(dir.path() / "s.h264", encoded.stream());
    int status = 0;
    const std::string said = testing::command_output(
        "ffmpeg -loglevel error -y -i '" + (dir.path() / "s.h264").string() +
            "' -f rawvideo -pix_fmt yuv420p '" + (dir.path() / "s.yuv").string() + "' 2>&1",
        status);
    if (errors != nullptr)
        *errors = status == 0 ? said : fmt::format("ffmpeg exit status {}: {}", status, said);
    return status == 0 ? testing::read_file(dir.path() / "s.yuv") : std::string();
}

// PSNR of a decoded picture (I420) against `source` as the encoder converts it.
Psnr picture_psnr(const char* picture, const CapturedFrame& source) {
    const std::size_t luma = std::size_t{source.width} * source.height;
    I420Frame ref(source.width, source.height);
    ref.fill_from_bgra(source.data.span(), source.stride);
    auto squared_error = [&](std::span<const std::uint8_t> plane, const char* decoded) {
        double sum = 0;
        for (std::size_t i = 0; i < plane.size(); ++i) {
            const double d = static_cast<std::uint8_t>(decoded[i]) - double(plane[i]);
            sum += d * d;
        }
        return sum;
    };
    const double y = squared_error(ref.y(), picture);
    const double uv =
        squared_error(ref.u(), picture + luma) + squared_error(ref.v(), picture + luma * 5 / 4);
    auto db = [](double sum, std::size_t samples) {
        return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(samples) / sum);
    };
    return {db(y, luma), db(y + uv, luma * 3 / 2)};
}

double luma_psnr(const char* picture, const CapturedFrame& source) {
    return picture_psnr(picture, source).y;
}

// PSNR of the last picture, decoded by ffmpeg, against `source`.
Psnr last_picture_psnr(const Encoded& encoded, const CapturedFrame& source) {
    const std::string yuv = decode(encoded);
    const std::size_t picture = std::size_t{source.width} * source.height * 3 / 2;
    if (yuv.size() < picture)
        return {};
    return picture_psnr(yuv.data() + yuv.size() - picture, source);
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
    ASSERT_TRUE(noisy->encode(testing::noise_frame(1280, 720, rng)).ok());
    auto idr = noisy->take_output();
    ASSERT_TRUE(idr);
    EXPECT_GT(idr->size(), 100000u) << "not the first picture's output";
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(noisy->encode(testing::noise_frame(1280, 720, rng)).ok());
        EXPECT_TRUE(noisy->take_output()) << "picture " << i + 2 << " skipped";
    }
}

// Every target in the range takes, up and down, before and after the codec chose its picture rate:
// above 16.8 Mbit/s the codec's own share of the target came out a few bit/s over the maximum
// set with it, and it refused the target.
TEST(H264Encoder, EveryTargetTakes) {
    log::testing::LogCapture logs("warn");
    base::ManualClock clock;
    auto enc = H264Encoder::create(1920, 1080, clock);
    ASSERT_TRUE(enc.ok());
    const CapturedFrame frame = screen_frame(1920, 1080);
    const std::uint32_t targets[] = {1'000'000,  16'796'219, 28'433'875, 21'204'387,
                                     40'222'494, 50'000'000, 31'072'011, 300'000};
    for (int rate_ms : {33, 66}) {
        for (std::uint32_t bps : targets) {
            enc->set_target_bitrate(bps);
            ASSERT_TRUE(enc->encode(frame).ok());
            enc->take_output();
            clock.advance(std::chrono::milliseconds(rate_ms));
        }
    }
    EXPECT_EQ(logs.size(), 0u) << (logs.size() > 0 ? logs.lines().front() : "");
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
            EXPECT_TRUE(testing::has_idr_slice(*out))
                << "a forced IDR carries an IDR slice (NAL type 5)";
        }
        ++pictures;
        stream.insert(stream.end(), out->begin(), out->end());
    }
    testing::write_file(dir.path() / "out.h264", stream);
    EXPECT_EQ(testing::probe_h264(dir.path() / "out.h264"),
              fmt::format("h264,640,360,{}", pictures));
}

// New targets and irregular picture times change the rate control's figures, not the stream:
// no IDR picture after the first, and every picture decodes.
TEST_F(TextPages, TargetChangesAtRunTimeWithoutAnIdrPicture) {
    testing::TempDir dir;
    base::ManualClock clock;
    auto enc = H264Encoder::create(1280, 720, clock);
    ASSERT_TRUE(enc.ok());
    Encoded encoded;
    const std::uint32_t targets[] = {2'000'000, 300'000, 4'000'000};
    const int intervals_ms[] = {33, 33, 250, 16, 90};
    for (int i = 0; i < 45; ++i) {
        if (i % 15 == 0)
            enc->set_target_bitrate(targets[i / 15]);
        ASSERT_TRUE(enc->encode(window(0, 1280, 720, 8 * i)).ok());
        encoded.take(*enc);
        clock.advance(std::chrono::milliseconds(intervals_ms[i % std::size(intervals_ms)]));
    }
    ASSERT_EQ(encoded.pictures.size(), 45u);
    EXPECT_TRUE(testing::has_idr_slice(encoded.pictures[0]));
    for (std::size_t i = 1; i < encoded.pictures.size(); ++i)
        EXPECT_FALSE(testing::has_idr_slice(encoded.pictures[i])) << "picture " << i;
    testing::write_file(dir.path() / "out.h264", encoded.stream());
    EXPECT_EQ(testing::probe_h264(dir.path() / "out.h264"), "h264,1280,720,45");
}

// A scroll of text at a low and a high target, with pictures as often as the capture gives
// them and with one every 200 ms: neither goes far over its target, the low one costs far less,
// and a slow picture is given the time since the one before, not a thirtieth of a second.
TEST_F(TextPages, BytesFollowTheTargetAtAnyPictureRate) {
    std::map<std::pair<int, std::uint32_t>, double> kbits_per_s;
    for (int interval_ms : {33, 200}) {
        for (std::uint32_t target : {500'000u, 2'000'000u}) {
            base::ManualClock clock;
            auto enc = H264Encoder::create(1280, 720, clock);
            enc->set_target_bitrate(target);
            Encoded encoded;
            const int pictures = 40;
            for (int i = 0; i < pictures; ++i) {
                ASSERT_TRUE(enc->encode(window(0, 1280, 720, 8 * i)).ok());
                encoded.take(*enc);
                clock.advance(std::chrono::milliseconds(interval_ms));
            }
            // After the first second, which holds the IDR picture.
            const int from = 1000 / interval_ms;
            const double seconds = (pictures - from) * interval_ms / 1000.0;
            const double rate = encoded.bytes(from) * 8 / seconds / 1000;
            kbits_per_s[{interval_ms, target}] = rate;
            EXPECT_LT(rate, 1.3 * target / 1000) << interval_ms << " ms";
        }
    }
    const double fast_low = kbits_per_s[{33, 500'000}], fast_high = kbits_per_s[{33, 2'000'000}];
    const double slow_low = kbits_per_s[{200, 500'000}];
    EXPECT_LT(fast_low, 0.5 * fast_high);
    // A picture 200 ms after the one before gets more bytes than one 33 ms after it, but no
    // more than 66 ms' worth: five a second cost about a third of what thirty did.
    EXPECT_GT(slow_low, 0.25 * fast_low);
    EXPECT_LT(slow_low, 0.6 * fast_low);
}

// Text scrolled further between two pictures than one frame's 8 px: a fast scroll, or frames that
// waited for a busy link. Each picture stays near its share of the target and the text stays
// legible; a motion search that loses the scroll codes it afresh (camera mode at 32 px: 28 KB
// pictures at 16 dB), and the next picture, further on again, is dearer still.
TEST_F(TextPages, AScrollBetweenDistantPicturesStaysCheapAndLegible) {
    struct Case {
        int step_px;
        int interval_ms;
    } cases[] = {{32, 132}, {40, 33}, {64, 264}};
    constexpr std::uint32_t kTarget = 1'700'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} px every {} ms", c.step_px, c.interval_ms));
        base::ManualClock clock;
        auto enc = H264Encoder::create(1280, 720, clock);
        enc->set_target_bitrate(kTarget);
        Encoded encoded;
        const int pictures = std::min(20, static_cast<int>((kPageHeight - 720) / c.step_px));
        for (int i = 0; i < pictures; ++i) {
            ASSERT_TRUE(enc->encode(window(0, 1280, 720, c.step_px * i)).ok());
            encoded.take(*enc);
            clock.advance(std::chrono::milliseconds(c.interval_ms));
        }
        ASSERT_EQ(encoded.pictures.size(), std::size_t(pictures));
        std::vector<std::size_t> sizes;
        for (std::size_t i = 1; i < encoded.pictures.size(); ++i)
            sizes.push_back(encoded.pictures[i].size());
        std::sort(sizes.begin(), sizes.end());
        // A picture's share: the target over the time since the one before, 33 to 66 ms of it.
        const double share = kTarget / 8.0 * std::clamp(c.interval_ms, 33, 66) / 1000;
        EXPECT_LT(double(sizes[sizes.size() / 2]), 2 * share);
        EXPECT_GT(last_picture_psnr(encoded, window(0, 1280, 720, c.step_px * (pictures - 1))).y,
                  35);
    }
}

// A key typed on a sharpened page costs the key, not the page: a picture finer than the page's
// reconstruction codes every unchanged block again.
TEST_F(TextPages, ASmallChangeOnASharpPageCostsOnlyTheChange) {
    base::ManualClock clock;
    auto enc = H264Encoder::create(1280, 720, clock);
    enc->set_target_bitrate(8'000'000);
    const CapturedFrame page = window(0, 1280, 720, 0);
    ASSERT_TRUE(enc->encode(page).ok());
    enc->take_output();
    for (int i = 0; i < 8; ++i) {
        clock.advance(std::chrono::milliseconds(100));
        auto more = enc->encode_refinement();
        ASSERT_TRUE(more.ok());
        if (!*more)
            break;
        enc->take_output();
    }
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 6; ++i) {
        // A 24x32 glyph in the middle of the page, in a different grey each time.
        std::vector<std::uint8_t> px(page.data.span().begin(),
                                     page.data.span().begin() + std::size_t{page.stride} * 720);
        for (std::uint32_t j = 344; j < 376; ++j)
            for (std::uint32_t x = 628; x < 652; ++x)
                std::fill_n(&px[j * page.stride + x * 4], 3, static_cast<std::uint8_t>(40 * i));
        clock.advance(std::chrono::milliseconds(125));
        ASSERT_TRUE(
            enc->encode(CapturedFrame{FrameBytes(std::move(px)), 0, 1, 1280, 720, page.stride})
                .ok());
        auto out = enc->take_output();
        ASSERT_TRUE(out);
        sizes.push_back(out->size());
    }
    std::sort(sizes.begin(), sizes.end());
    EXPECT_LT(sizes[sizes.size() / 2], 1000u) << "median of " << sizes.size() << " pictures";
}

// A still page after a change: refinement pictures until the encoder says it is done, which
// must be within a few pictures, above 38 dB, and within what a 2 Mbit/s link sends in 4 s;
// and then the rate control holds the target again.
TEST_F(TextPages, RefinementSharpensAStillPageAndEnds) {
    struct Case {
        const char* name;
        std::uint32_t w, h, target, step_px;
        std::size_t max_bytes;
    } cases[] = {
        {"720p page change at 2 Mbit/s", 1280, 720, 2'000'000, 8, 350'000},
        {"1080p page change at 2 Mbit/s", 1920, 1080, 2'000'000, 8, 650'000},
        {"720p after a fast scroll at 0.5 Mbit/s", 1280, 720, 500'000, 40, 350'000},
    };
    for (const auto& c : cases) {
        base::ManualClock clock;
        auto enc = H264Encoder::create(c.w, c.h, clock);
        enc->set_target_bitrate(c.target);
        Encoded encoded;
        for (std::uint32_t i = 0; i < 10; ++i) {
            ASSERT_TRUE(enc->encode(window(0, c.w, c.h, c.step_px * i)).ok());
            encoded.take(*enc);
            clock.advance(std::chrono::milliseconds(33));
        }
        // The whole page changes when the 8 px scroll stops; the fast scroll stops as it is.
        const int page = c.step_px == 8 ? 1 : 0;
        const std::uint32_t top = c.step_px == 8 ? 0 : c.step_px * 10;
        const CapturedFrame still = window(page, c.w, c.h, top);
        clock.advance(std::chrono::milliseconds(500));
        ASSERT_TRUE(enc->encode(still).ok());
        encoded.take(*enc);
        const std::size_t changed = encoded.pictures.size();
        const double before = last_picture_psnr(encoded, still).y;

        int refinements = 0;
        for (;; ++refinements) {
            clock.advance(std::chrono::milliseconds(250));
            auto more = enc->encode_refinement();
            ASSERT_TRUE(more.ok()) << c.name;
            if (!*more)
                break;
            encoded.take(*enc);
            ASSERT_LT(refinements, 8) << c.name << ": no end";
        }
        EXPECT_EQ(enc->take_output(), std::nullopt) << c.name;
        ASSERT_EQ(encoded.pictures.size(), changed + refinements) << c.name;
        EXPECT_LE(refinements, 5) << c.name;
        EXPECT_LE(encoded.bytes(changed), c.max_bytes) << c.name;
        const double after = last_picture_psnr(encoded, still).y;
        EXPECT_LT(before, 38) << c.name;
        EXPECT_GE(after, 38) << c.name << " from " << before;
        auto again = enc->encode_refinement();
        EXPECT_TRUE(again.ok() && !*again) << c.name;

        const std::size_t refined = encoded.pictures.size();
        for (std::uint32_t i = 1; i <= 15; ++i) {
            clock.advance(std::chrono::milliseconds(33));
            ASSERT_TRUE(enc->encode(window(page, c.w, c.h, top + 8 * i)).ok());
            encoded.take(*enc);
        }
        EXPECT_LT(encoded.bytes(refined) * 8 / 0.5, 1.3 * c.target) << c.name;
    }
}

// The top-off after a whole page of text replaced another, on pages a document and a terminal
// show, at a slow link's target and a fast one's: it ends above 40 dB over all planes. The new
// page is coded as an IDR picture (as the codec does for such pages) at 33-40; refined 4 steps
// at a time, it ended at 36-41 dB, the codec skipping a third to a half of the blocks.
// With a budget for key pictures (a link that carries a few Mbit/s), the codec's IDR picture of
// the new page, several times the target's share (250-350 KB at 720p, a third of a second at 5
// Mbit/s), is coded again coarser to fit it, and the top-off ends as high.
TEST(H264Encoder, TopOffOfANewPageOfTextEndsAbove40dB) {
    struct Case {
        x11::TextLayout layout;
        std::uint32_t w, h, target;
        std::size_t key_picture_budget = 0; // none
    } cases[] = {
        {x11::TextLayout::document, 1280, 720, 300'000},
        {x11::TextLayout::document, 1920, 1080, 300'000},
        {x11::TextLayout::document, 1920, 1080, 8'000'000},
        {x11::TextLayout::terminal, 1280, 720, 1'000'000},
        {x11::TextLayout::terminal, 1920, 1080, 300'000},
        {x11::TextLayout::terminal, 1920, 1080, 8'000'000},
        // 33 ms of a 5, a 10 and a 25 Mbit/s link, the target 85 % of it
        {x11::TextLayout::document, 1280, 720, 4'250'000, 20'625},
        {x11::TextLayout::document, 1920, 1080, 8'500'000, 41'250},
        {x11::TextLayout::terminal, 1280, 720, 21'250'000, 103'125},
        // 10 ms of a 100 Mbit/s link, the encoder at its highest target
        {x11::TextLayout::document, 1280, 720, 50'000'000, 106'250},
        {x11::TextLayout::terminal, 1920, 1080, 50'000'000, 106'250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}x{} at {} kbit/s, key pictures {} KB",
                                 c.layout == x11::TextLayout::document ? "document" : "terminal",
                                 c.w, c.h, c.target / 1000, c.key_picture_budget / 1000));
        auto before = x11::render_text_page(static_cast<std::uint16_t>(c.w), c.h, 1, c.layout);
        auto page = x11::render_text_page(static_cast<std::uint16_t>(c.w), c.h, 2, c.layout);
        ASSERT_TRUE(before && page) << (before ? page : before).error().full();
        const CapturedFrame first{FrameBytes(std::move(*before)), 0, 1, c.w, c.h, c.w * 4};
        const CapturedFrame next{FrameBytes(std::move(*page)), 0, 1, c.w, c.h, c.w * 4};
        base::ManualClock clock;
        auto enc = H264Encoder::create(c.w, c.h, clock);
        enc->set_target_bitrate(c.target);
        enc->set_key_picture_budget(c.key_picture_budget);
        Encoded encoded;
        // Within the budget, or as coarse as the codec codes.
        SliceQpReader qp;
        auto fits = [&](const std::vector<std::uint8_t>& picture) {
            return c.key_picture_budget == 0 || picture.size() <= c.key_picture_budget ||
                   qp.read(picture) == 51;
        };
        auto top_off = [&] {
            for (int refinements = 0;; ++refinements) {
                clock.advance(std::chrono::milliseconds(33));
                auto more = enc->encode_refinement();
                ASSERT_TRUE(more.ok());
                if (!*more)
                    return;
                encoded.take(*enc);
                ASSERT_LT(refinements, 8) << "no end";
            }
        };
        ASSERT_TRUE(enc->encode(first).ok());
        encoded.take(*enc);
        top_off();
        clock.advance(std::chrono::seconds(1));
        const std::size_t codings = enc->codings();
        ASSERT_TRUE(enc->encode(next).ok());
        encoded.take(*enc);
        EXPECT_TRUE(testing::has_idr_slice(encoded.pictures.back()));
        EXPECT_TRUE(fits(encoded.pictures.back())) << encoded.pictures.back().size();
        // Known for a new page before it is coded, and coded once.
        if (c.key_picture_budget > 0) {
            EXPECT_EQ(enc->codings() - codings, 1u) << encoded.pictures.back().size() << " bytes";
        }
        top_off();
        const Psnr end = last_picture_psnr(encoded, next);
        EXPECT_GE(end.all, 40) << "luma " << end.y;
    }
}

// A new page after a blank screen (no IDR picture with any detail to judge it by) is coded
// once too, within its budget.
TEST(H264Encoder, ANewPageAfterABlankScreenIsCodedOnce) {
    constexpr std::uint32_t kW = 1280, kH = 720;
    auto page = x11::render_text_page(kW, kH, 1);
    ASSERT_TRUE(page) << page.error().full();
    base::ManualClock clock;
    auto enc = H264Encoder::create(kW, kH, clock);
    enc->set_target_bitrate(21'250'000);
    enc->set_key_picture_budget(103'125);
    ASSERT_TRUE(enc->encode(CapturedFrame{FrameBytes(std::vector<std::uint8_t>(
                                              std::size_t{kW} * kH * 4, 0x30)),
                                          0, 1, kW, kH, kW * 4})
                    .ok());
    enc->take_output();
    clock.advance(std::chrono::seconds(1));
    const std::size_t codings = enc->codings();
    ASSERT_TRUE(
        enc->encode(CapturedFrame{FrameBytes(std::move(*page)), 0, 1, kW, kH, kW * 4}).ok());
    EXPECT_EQ(enc->codings() - codings, 1u);
    auto out = enc->take_output();
    ASSERT_TRUE(out);
    EXPECT_TRUE(testing::has_idr_slice(*out));
    EXPECT_LE(out->size(), 103'125u);
}

// A fast link's pictures are coded in slices on threads, a slow link's in one: where the
// target crosses over, the next IDR picture (a new page) changes them once the codec for them is
// set up, and a link that turns slow changes them at once. The stream decodes across each change.
TEST(H264Encoder, AFastLinkIsCodedInSlicesAndASlowOneInOne) {
    const unsigned cores = std::thread::hardware_concurrency();
    if (cores < 2)
        GTEST_SKIP() << "one core: one slice";
    const int sliced = static_cast<int>(std::min(cores, 4u));
    constexpr std::uint32_t kW = 1280, kH = 720;
    std::vector<std::uint8_t> pages[2];
    for (unsigned seed : {0u, 1u}) {
        auto page = x11::render_text_page(kW, kH, seed + 1);
        ASSERT_TRUE(page) << page.error().full();
        pages[seed] = std::move(*page);
    }
    // A page scrolled up by `rows`, white below.
    auto frame = [&](int page, std::uint32_t rows) {
        std::vector<std::uint8_t> px(std::size_t{kW} * kH * 4, 0xff);
        const auto& from = pages[page];
        std::copy(from.begin() + std::size_t{rows} * kW * 4, from.end(), px.begin());
        return CapturedFrame{FrameBytes(std::move(px)), 0, 1, kW, kH, kW * 4};
    };
    base::ManualClock clock;
    auto enc = H264Encoder::create(kW, kH, clock);
    enc->set_key_picture_budget(300'000); // a page at 30 or so, not the coarsest
    Encoded encoded;
    struct Step {
        std::uint32_t bps;
        int page;
        std::uint32_t rows;
        int idr_slices, p_slices; // of the picture that comes out
    } steps[] = {
        {2'000'000, 0, 0, 1, 0},       // the first picture
        {2'000'000, 1, 0, 1, 0},       // a new page on a slow link
        {50'000'000, 1, 8, 0, 1},      // a fast link: one slice until an IDR picture
        {50'000'000, 0, 0, sliced, 0}, // a new page
        {50'000'000, 0, 8, 0, sliced}, {8'000'000, 0, 16, 0, sliced}, // slower, but not slow
        {3'000'000, 0, 24, 1, 0},                                     // slow: one slice at once
        {3'000'000, 0, 32, 0, 1},
    };
    std::vector<CapturedFrame> shown;
    for (const Step& s : steps) {
        SCOPED_TRACE(fmt::format("{} bit/s, page {} up {}", s.bps, s.page, s.rows));
        enc->set_target_bitrate(s.bps);
        enc->settle(); // a codec for other slices is set up on the side
        shown.push_back(frame(s.page, s.rows));
        ASSERT_TRUE(enc->encode(shown.back()).ok());
        auto out = enc->take_output();
        ASSERT_TRUE(out);
        EXPECT_EQ(testing::count_nal_units(*out, 5), s.idr_slices);
        EXPECT_EQ(testing::count_nal_units(*out, 1), s.p_slices);
        encoded.pictures.push_back(std::move(*out));
        clock.advance(std::chrono::milliseconds(500));
    }
    std::string errors;
    const std::string yuv = decode(encoded, &errors);
    EXPECT_EQ(errors, "");
    const std::size_t picture = std::size_t{kW} * kH * 3 / 2;
    ASSERT_EQ(yuv.size(), picture * std::size(steps));
    for (std::size_t i = 0; i < std::size(steps); ++i)
        EXPECT_GT(luma_psnr(yuv.data() + i * picture, shown[i]), 25) << "picture " << i;
}

// Whether the codec's entry point lives in this program (linked statically) or in a shared
// library, and which.
TEST(H264Codec, TheBuildLinksTheCodecItNames) {
    const H264Codec linked = linked_h264_codec();
    Dl_info codec{}, program{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(linked.create), &codec), 0);
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&linked_h264_codec), &program), 0);
    const std::string file = codec.dli_fname != nullptr ? codec.dli_fname : "";
    if (linked.built_here) {
        EXPECT_EQ(codec.dli_fbase, program.dli_fbase) << linked.name << ", found in " << file;
        EXPECT_NE(std::string(linked.name).find(", static"), std::string::npos) << linked.name;
    } else {
        EXPECT_NE(codec.dli_fbase, program.dli_fbase) << linked.name;
        EXPECT_NE(file.find("libopenh264.so"), std::string::npos) << file;
    }

    // The packaged one, opened beside it, is the shared library's own.
    auto packaged = testing::packaged_h264_codec();
    ASSERT_TRUE(packaged.ok()) << packaged.error().display();
    Dl_info opened{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(packaged->create), &opened), 0);
    EXPECT_NE(std::string(opened.dli_fname).find(testing::kPackagedOpenH264), std::string::npos)
        << opened.dli_fname;
    EXPECT_NE(opened.dli_fbase, program.dli_fbase);
    EXPECT_FALSE(packaged->built_here);
}

// Setup without the codec's source: one line says so, and the build is left to the packaged
// library (no build named for it).
TEST(H264Codec, SetupFallsBackInOneLineWithoutTheSource) {
    const char* root = std::getenv("TARNO_SOURCE_DIR");
    ASSERT_NE(root, nullptr);
    testing::TempDir dir;
    const std::string list =
        "deb-src file:" + (dir.path() / "no-mirror").string() + " bookworm main\n";
    testing::write_file(dir.path() / "sources.list",
                        std::span(reinterpret_cast<const std::uint8_t*>(list.data()), list.size()));
    int status = 0;
    const std::string said = testing::command_output(
        fmt::format("TARNO_OPENH264_SOURCES='{}' TARNO_OPENH264_CACHE='{}' '{}/scripts/openh264' "
                    "2>&1 >/dev/null",
                    (dir.path() / "sources.list").string(), (dir.path() / "cache").string(), root),
        status);
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_TRUE(said.starts_with("setup: openh264 ")) << said;
    EXPECT_NE(said.find("the build uses the packaged library"), std::string::npos) << said;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "cache" / "current"));
}

// The codec this build links codes what a screen shows as closely as the packaged one does, and
// its streams decode without an error: a small change, a scroll, a dragged window, each on a page
// of text, at the same target and picture times.
TEST_F(TextPages, TheLinkedCodecCodesAsCloseAsThePackagedOne) {
    auto packaged = testing::packaged_h264_codec();
    ASSERT_TRUE(packaged.ok()) << packaged.error().display();
    constexpr std::uint32_t kW = 1280, kH = 720;
    constexpr std::uint32_t kStride = kPageWidth * 4;
    constexpr int kPictures = 12;
    // The page at the top, with a 320x180 block of the other page's text at (x, y).
    auto with_block = [](std::uint32_t x, std::uint32_t y) {
        const auto& page = *pages_[0];
        const auto& other = *pages_[1];
        std::vector<std::uint8_t> px(page.begin(), page.begin() + std::size_t{kH} * kStride);
        for (std::uint32_t j = 0; j < 180; ++j)
            std::copy_n(&other[std::size_t{j + 400} * kStride + 600 * 4], 320 * 4,
                        &px[std::size_t{y + j} * kStride + x * 4]);
        return CapturedFrame{FrameBytes(std::move(px)), 0, 1, kW, kH, kStride};
    };
    struct Case {
        const char* name;
        std::function<CapturedFrame(int)> picture; // the i-th picture; 0 starts the stream
    } cases[] = {
        {"small change",
         [&](int i) { return i % 2 ? with_block(480, 270) : window(0, kW, kH, 0); }},
        {"8 px scroll", [&](int i) { return window(0, kW, kH, 8 * i); }},
        {"dragged window", [&](int i) { return with_block(200 + 24 * i, 100 + 16 * i); }},
    };
    for (const auto& c : cases) {
        std::vector<CapturedFrame> sources;
        for (int i = 0; i < kPictures; ++i)
            sources.push_back(c.picture(i));
        double mean_psnr[2] = {};
        const H264Codec codecs[2] = {linked_h264_codec(), *packaged};
        for (int k = 0; k < 2; ++k) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, codecs[k].name));
            base::ManualClock clock;
            H264EncoderVariant variant;
            variant.codec = codecs[k];
            auto enc = H264Encoder::create(kW, kH, clock, variant);
            ASSERT_TRUE(enc.ok());
            Encoded encoded;
            for (const auto& source : sources) {
                ASSERT_TRUE(enc->encode(source).ok());
                encoded.take(*enc);
                clock.advance(std::chrono::milliseconds(33));
            }
            ASSERT_EQ(encoded.pictures.size(), sources.size());
            std::string errors;
            const std::string yuv = decode(encoded, &errors);
            EXPECT_EQ(errors, "");
            const std::size_t picture = std::size_t{kW} * kH * 3 / 2;
            ASSERT_EQ(yuv.size(), picture * sources.size());
            double sum = 0;
            for (std::size_t i = 1; i < sources.size(); ++i)
                sum += luma_psnr(yuv.data() + i * picture, sources[i]);
            mean_psnr[k] = sum / double(sources.size() - 1);
        }
        EXPECT_GE(mean_psnr[0], mean_psnr[1] - 0.1)
            << c.name << ": " << mean_psnr[0] << " dB against the packaged codec's "
            << mean_psnr[1];
    }
}

} // namespace
} // namespace tarno::media
