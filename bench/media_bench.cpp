// 1080p media path: our BGRA->I420 against libyuv's, our grab against a bare MIT-SHM grab,
// OpenH264 on changing screen-like content and sharpening it once still, and the whole
// grab->convert->encode loop. And one picture's encode on a page of text, by the codec this
// build links, the packaged one and camera mode, from 720p to 2160p.
// The grab and loop cases need $DISPLAY (bench/run starts an Xvfb). Each of their steps
// grabs a screen that has just changed, with the capture's wait for the change and its
// refresh pacing left out of the time: they measure the work, not the pace.
#include "base/clock.hpp"
#include "media/h264_encoder.hpp"
#include "media/packaged_h264_codec.hpp"
#include "media/screen_grabber.hpp"
#include "media/test_support.hpp"
#include "media/video_pipeline.hpp"
#include "media/x11/testing/screen_picture.hpp"
#include "media/x11/testing/text_page.hpp"
#include "media/yuv.hpp"
#include "moving_screen.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libyuv/convert.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>
#include <tuple>

namespace tarno::media {
namespace {

constexpr std::uint32_t kW = 1920, kH = 1080;
// Longer than the capture's refresh interval (Xvfb: 60 Hz), so that a change is due, and
// its damage report has come, by the time the timed grab starts.
constexpr auto kChangeDue = std::chrono::milliseconds(20);

std::vector<std::uint8_t> desktop(int shift) {
    return bench::desktop({kW, kH}, shift);
}

// Pictures that differ from one to the next, shown in turn.
struct Changes {
    explicit Changes(int count) : pictures(desktops(count)), shown(pictures[0], kW, kH) {}
    static std::vector<std::vector<std::uint8_t>> desktops(int count) {
        std::vector<std::vector<std::uint8_t>> all;
        for (int i = 0; i < count; ++i)
            all.push_back(desktop(i));
        return all;
    }
    // Outside the timing: the next picture, and the wait until the capture may take it.
    void next(benchmark::State& state) {
        state.PauseTiming();
        shown.update(pictures[++i % pictures.size()]);
        std::this_thread::sleep_for(kChangeDue);
        state.ResumeTiming();
    }

    std::vector<std::vector<std::uint8_t>> pictures;
    x11::ScreenPicture shown;
    std::size_t i = 0;
};

bool have_display(benchmark::State& state) {
    if (std::getenv("DISPLAY") != nullptr)
        return true;
    state.SkipWithError("no DISPLAY");
    return false;
}

void BM_ConvertOurs(benchmark::State& state) {
    const auto px = desktop(0);
    I420Frame f(kW, kH);
    const auto path = static_cast<I420Frame::Path>(state.range(0));
    if (!I420Frame::path_supported(path)) {
        state.SkipWithError("path not supported here");
        return;
    }
    for (auto _ : state) {
        f.fill_from_bgra(px, kW * 4, path);
        benchmark::DoNotOptimize(f.y().data());
    }
}
BENCHMARK(BM_ConvertOurs)
    ->Arg(int(I420Frame::Path::avx2))
    ->Arg(int(I420Frame::Path::scalar))
    ->Unit(benchmark::kMillisecond);

void BM_ConvertLibyuv(benchmark::State& state) {
    const auto px = desktop(0);
    I420Frame f(kW, kH);
    for (auto _ : state) {
        libyuv::ARGBToI420(px.data(), kW * 4, f.y_data(), kW, f.u_data(), kW / 2, f.v_data(),
                           kW / 2, kW, kH);
        benchmark::DoNotOptimize(f.y().data());
    }
}
BENCHMARK(BM_ConvertLibyuv)->Unit(benchmark::kMillisecond);

void BM_GrabOurs(benchmark::State& state) {
    if (!have_display(state))
        return;
    // A grab waits for a change of the picture: every grab is given one.
    Changes changes(2);
    auto grabber = open_screen_grabber(1);
    if (!grabber) {
        state.SkipWithError(grabber.error().display().c_str());
        return;
    }
    CapturedFrame warm;
    (*grabber)->grab(warm); // the first grab sets up the shared images
    warm = {};
    for (auto _ : state) {
        changes.next(state);
        CapturedFrame frame;
        if ((*grabber)->grab(frame) != CaptureStatus::ok)
            state.SkipWithError("grab failed");
        benchmark::DoNotOptimize(frame.data.data());
    }
}
BENCHMARK(BM_GrabOurs)->Iterations(200)->Unit(benchmark::kMillisecond);

// The floor: one xcb_shm_get_image of the root into one segment, of the same changes.
void BM_GrabRawShm(benchmark::State& state) {
    if (!have_display(state))
        return;
    Changes changes(2);
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const std::size_t bytes = std::size_t{s->width_in_pixels} * s->height_in_pixels * 4;
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    void* addr = shmat(id, nullptr, 0);
    const xcb_shm_seg_t seg = xcb_generate_id(c);
    std::free(
        xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<std::uint32_t>(id), 0)));
    shmctl(id, IPC_RMID, nullptr);
    auto grab = [&] {
        std::free(xcb_shm_get_image_reply(c,
                                          xcb_shm_get_image(c, s->root, 0, 0, s->width_in_pixels,
                                                            s->height_in_pixels, ~0u,
                                                            XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
                                          nullptr));
    };
    grab();
    for (auto _ : state) {
        changes.next(state);
        grab();
        benchmark::DoNotOptimize(addr);
    }
    shmdt(addr);
    xcb_disconnect(c);
}
BENCHMARK(BM_GrabRawShm)->Iterations(200)->Unit(benchmark::kMillisecond);

// Changing content: a scrolling page, one step per frame.
void BM_Encode1080p(benchmark::State& state) {
    std::vector<CapturedFrame> frames;
    for (int i = 0; i < 8; ++i)
        frames.push_back({FrameBytes(desktop(i)), 0, 1, kW, kH, kW * 4});
    auto enc = H264Encoder::create(kW, kH);
    (void)enc->encode(frames[0]); // the first IDR is not the steady state
    (void)enc->take_output();
    std::size_t i = 1;
    for (auto _ : state) {
        if (!enc->encode(frames[i++ % frames.size()]).ok())
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(enc->take_output());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Encode1080p)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// One picture's encode after a change of a sharpened page of 12 px text, as the host's encoder is
// set up (at its starting target, 30 pictures a second): its time and its bytes, and whether the
// whole stream decodes (ffmpeg) to as many pictures. Arguments: the codec (the one linked, the
// packaged one opened at run time, camera mode of the linked one), the change, the height (16:9).
enum class EncodeCodec { linked, packaged, camera };
enum class PageChange { identical, small_change, new_page, scroll_8, scroll_40 };
constexpr int kPagePictures = 30;
constexpr int kScrollRoom = 40 * (kPagePictures + 1);

// Two pages of text (seeds 1 and 2) tall enough for the longest scroll, rendered once per size.
const std::vector<std::uint8_t>* text_page(std::uint16_t width, std::uint32_t height, int seed) {
    static std::map<std::tuple<int, int, int>, std::vector<std::uint8_t>> pages;
    const auto key = std::make_tuple(int(width), int(height), seed);
    if (auto it = pages.find(key); it != pages.end())
        return &it->second;
    auto page = x11::render_text_page(width, height + kScrollRoom, seed);
    if (!page)
        return nullptr;
    return &pages.emplace(key, std::move(*page)).first->second;
}

void BM_EncodePageChange(benchmark::State& state) {
    const auto codec = static_cast<EncodeCodec>(state.range(0));
    const auto change = static_cast<PageChange>(state.range(1));
    const auto h = static_cast<std::uint32_t>(state.range(2));
    const auto w = static_cast<std::uint16_t>(h * 16 / 9);
    const auto* page = text_page(w, h, 1);
    const auto* other = text_page(w, h, 2);
    if (page == nullptr || other == nullptr) {
        state.SkipWithError("no page of text (ffmpeg with drawtext)");
        return;
    }
    H264EncoderVariant variant;
    variant.camera_mode = codec == EncodeCodec::camera;
    if (codec == EncodeCodec::packaged) {
        auto packaged = testing::packaged_h264_codec();
        if (!packaged) {
            state.SkipWithError(packaged.error().display().c_str());
            return;
        }
        variant.codec = *packaged;
    }
    const std::uint32_t stride = w * 4u;
    // The window of a page whose top is row `top`, with a 320x180 block of the other page in
    // its middle when `block`.
    auto picture = [&](const std::vector<std::uint8_t>& from, std::uint32_t top, bool block) {
        std::vector<std::uint8_t> px(from.begin() + std::size_t{top} * stride,
                                     from.begin() + std::size_t{top + h} * stride);
        if (block)
            for (std::uint32_t y = h / 2 - 90; y < h / 2 + 90; ++y)
                std::copy_n(&(*other)[std::size_t{y} * stride + (w / 2 - 160) * 4], 320 * 4,
                            &px[std::size_t{y} * stride + (w / 2 - 160) * 4]);
        return CapturedFrame{FrameBytes(std::move(px)), 0, 1, w, h, stride};
    };
    std::vector<CapturedFrame> frames; // frames[0] starts the stream, the rest are timed in turn
    frames.push_back(picture(*page, 0, false));
    for (int i = 1; i <= kPagePictures; ++i) {
        switch (change) {
        case PageChange::identical:
            frames.push_back(picture(*page, 0, false));
            break;
        case PageChange::small_change:
            frames.push_back(picture(*page, 0, i % 2 == 1));
            break;
        case PageChange::new_page:
            frames.push_back(picture(i % 2 ? *other : *page, 0, false));
            break;
        case PageChange::scroll_8:
            frames.push_back(picture(*page, 8 * i, false));
            break;
        case PageChange::scroll_40:
            frames.push_back(picture(*page, 40 * i, false));
            break;
        }
    }

    base::ManualClock clock;
    auto enc = H264Encoder::create(w, h, clock, variant);
    std::vector<std::uint8_t> stream;
    int pictures = 0;
    auto encode = [&](const CapturedFrame& f) {
        if (!enc->encode(f).ok())
            state.SkipWithError("encode failed");
        clock.advance(std::chrono::milliseconds(33));
    };
    auto keep = [&] {
        if (auto out = enc->take_output()) {
            stream.insert(stream.end(), out->begin(), out->end());
            ++pictures;
        }
    };
    encode(frames[0]);
    keep();
    // Sharpened as the host does once the page stands still.
    for (int i = 0; i < 8; ++i) {
        auto more = enc->encode_refinement();
        clock.advance(std::chrono::milliseconds(33));
        if (!more.ok() || !*more)
            break;
        keep();
    }
    std::size_t bytes = stream.size(), next = 1;
    for (auto _ : state) {
        encode(frames[next++]);
        state.PauseTiming();
        keep();
        state.ResumeTiming();
    }
    bytes = stream.size() - bytes;

    testing::TempDir dir;
    testing::write_file(dir.path() / "s.h264", stream);
    int status = 0;
    const std::string errors = testing::command_output(
        "ffmpeg -v error -i '" + (dir.path() / "s.h264").string() + "' -f null - 2>&1", status);
    const bool decoded =
        status == 0 && errors.empty() &&
        testing::probe_h264(dir.path() / "s.h264") == fmt::format("h264,{},{},{}", w, h, pictures);
    state.counters["bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
    state.counters["decoded"] = decoded ? 1 : 0;
}
BENCHMARK(BM_EncodePageChange)
    ->ArgNames({"codec", "change", "height"})
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3, 4}, {720, 1080, 2160}})
    ->Iterations(kPagePictures)
    ->Unit(benchmark::kMillisecond);

// Sharpening a still screen: the refinement pictures after each change of the whole screen
// (the change itself not timed), at 2 Mbit/s. The screen changes to its negative and back.
void BM_Refine1080p(benchmark::State& state) {
    std::vector<CapturedFrame> frames;
    auto negative = desktop(0);
    for (auto& b : negative)
        b = static_cast<std::uint8_t>(255 - b);
    frames.push_back({FrameBytes(desktop(0)), 0, 1, kW, kH, kW * 4});
    frames.push_back({FrameBytes(std::move(negative)), 0, 1, kW, kH, kW * 4});
    auto enc = H264Encoder::create(kW, kH);
    enc->set_target_bitrate(2'000'000);
    std::int64_t changes = 0, pictures = 0, bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!enc->encode(frames[changes++ % frames.size()]).ok())
            state.SkipWithError("encode failed");
        (void)enc->take_output();
        state.ResumeTiming();
        for (;;) {
            auto more = enc->encode_refinement();
            if (!more.ok()) {
                state.SkipWithError("refinement failed");
                break;
            }
            if (!*more)
                break;
            ++pictures;
            bytes += static_cast<std::int64_t>(enc->take_output()->size());
        }
    }
    state.SetItemsProcessed(pictures);
    state.counters["pictures"] = static_cast<double>(pictures) / static_cast<double>(changes);
    state.counters["kB"] = static_cast<double>(bytes) / 1000.0 / static_cast<double>(changes);
}
BENCHMARK(BM_Refine1080p)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Grab, fit, convert, encode, take: what the capture thread and the pipeline do per
// frame, on a desktop page that scrolls one step per frame (a static picture would let the
// encoder skip its work). The capture's refresh pacing is left out, so this is what the loop
// could do, not what the pacing lets it do (at most the refresh rate).
void BM_WholeLoop(benchmark::State& state) {
    if (!have_display(state))
        return;
    Changes changes(8);
    auto grabber = open_screen_grabber(1);
    if (!grabber) {
        state.SkipWithError(grabber.error().display().c_str());
        return;
    }
    auto enc = H264Encoder::create(kW, kH);
    for (auto _ : state) {
        changes.next(state); // the change is the screen's, not the loop's
        CapturedFrame frame;
        if ((*grabber)->grab(frame) != CaptureStatus::ok)
            state.SkipWithError("grab failed");
        fit_frame(frame, kW, kH);
        if (!enc->encode(frame).ok())
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(enc->take_output());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WholeLoop)->Iterations(300)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tarno::media

BENCHMARK_MAIN();
