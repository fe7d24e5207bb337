// 1080p media path: our BGRA->I420 against libyuv's, our grab against a bare MIT-SHM grab,
// OpenH264 on changing screen-like content and sharpening it once still, and the whole
// grab->convert->encode loop.
// The grab and loop cases need $DISPLAY (bench/run starts an Xvfb). Each of their steps
// grabs a screen that has just changed, with the capture's wait for the change and its
// refresh pacing left out of the time: they measure the work, not the pace.
#include "media/h264_encoder.hpp"
#include "media/screen_grabber.hpp"
#include "media/video_pipeline.hpp"
#include "media/x11/testing/screen_picture.hpp"
#include "media/yuv.hpp"
#include "moving_screen.hpp"

#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <chrono>
#include <cstdlib>
#include <thread>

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
