// 1080p media path: our BGRA->I420 against libyuv's, our grab against a bare MIT-SHM grab,
// OpenH264 on changing screen-like content, and the whole grab->convert->encode loop.
// The grab and loop cases need $DISPLAY (bench/run starts an Xvfb).
#include "media/h264_encoder.hpp"
#include "media/screen_grabber.hpp"
#include "media/video_pipeline.hpp"
#include "media/x11/testing/screen_picture.hpp"
#include "media/yuv.hpp"

#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <cstdlib>
#include <random>

namespace tarno::media {
namespace {

constexpr std::uint32_t kW = 1920, kH = 1080;

// Panels, gradients and text-like strokes; `shift` scrolls the strokes.
std::vector<std::uint8_t> desktop(int shift) {
    std::vector<std::uint8_t> px(std::size_t{kW} * kH * 4);
    for (std::uint32_t j = 0; j < kH; ++j)
        for (std::uint32_t x = 0; x < kW; ++x) {
            std::uint8_t* p = &px[(std::size_t{j} * kW + x) * 4];
            const bool panel = (x / 320 + j / 270) % 2 == 0;
            const bool stroke = panel && (x + 3 * shift) % 9 < 2 && (j + shift) % 20 < 10;
            p[0] = stroke ? 30 : panel ? 240 : static_cast<std::uint8_t>(x * 255 / kW);
            p[1] = stroke ? 30 : panel ? 235 : static_cast<std::uint8_t>(j * 255 / kH);
            p[2] = stroke ? 30 : panel ? 225 : 120;
            p[3] = 255;
        }
    return px;
}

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
    std::vector<std::vector<std::uint8_t>> pictures{desktop(0), desktop(1)};
    x11::ScreenPicture shown(pictures[0], kW, kH);
    auto grabber = open_screen_grabber(1);
    if (!grabber) {
        state.SkipWithError(grabber.error().display().c_str());
        return;
    }
    std::size_t i = 1;
    CapturedFrame warm;
    (*grabber)->grab(warm); // the first grab sets up the shared images
    warm = {};
    for (auto _ : state) {
        state.PauseTiming();
        shown.update(pictures[i++ % pictures.size()]);
        state.ResumeTiming();
        CapturedFrame frame;
        if ((*grabber)->grab(frame) != CaptureStatus::ok)
            state.SkipWithError("grab failed");
        benchmark::DoNotOptimize(frame.data.data());
    }
}
BENCHMARK(BM_GrabOurs)->Unit(benchmark::kMillisecond);

// The floor: one xcb_shm_get_image of the root into one segment.
void BM_GrabRawShm(benchmark::State& state) {
    if (!have_display(state))
        return;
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
        grab();
        benchmark::DoNotOptimize(addr);
    }
    shmdt(addr);
    xcb_disconnect(c);
}
BENCHMARK(BM_GrabRawShm)->Unit(benchmark::kMillisecond);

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

// Grab, fit, convert, encode, take: what the capture thread and the pipeline do per
// frame, back to back without the 33 ms pacing, on a desktop page that scrolls one step
// per frame (a static picture would let the encoder skip its work).
void BM_WholeLoop(benchmark::State& state) {
    if (!have_display(state))
        return;
    std::vector<std::vector<std::uint8_t>> pictures;
    for (int i = 0; i < 8; ++i)
        pictures.push_back(desktop(i));
    x11::ScreenPicture shown(pictures[0], kW, kH);
    auto grabber = open_screen_grabber(1);
    if (!grabber) {
        state.SkipWithError(grabber.error().display().c_str());
        return;
    }
    auto enc = H264Encoder::create(kW, kH);
    std::size_t i = 1;
    for (auto _ : state) {
        state.PauseTiming(); // the change is the screen's, not the loop's
        shown.update(pictures[i++ % pictures.size()]);
        state.ResumeTiming();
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
BENCHMARK(BM_WholeLoop)->Unit(benchmark::kMillisecond)->MinTime(3.0);

} // namespace
} // namespace tarno::media

BENCHMARK_MAIN();
