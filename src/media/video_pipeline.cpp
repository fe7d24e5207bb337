#include "media/video_pipeline.hpp"

#include "base/log.hpp"

namespace tarno::media {

namespace {
constexpr std::string_view kTarget = "tarno_host";
} // namespace

void fit_frame(CapturedFrame& frame, std::uint32_t width, std::uint32_t height) {
    if (frame.width >= width && frame.height >= height) {
        frame.width = width;
        frame.height = height;
    }
}

base::Task<void> video_pipeline_task(H264Encoder encoder, std::chrono::nanoseconds frame_interval,
                                     std::unique_ptr<CaptureSource> capturer,
                                     std::shared_ptr<VideoTrack> track, std::uint32_t width,
                                     std::uint32_t height) {
    // Locals go in reverse order, also when an abort ends the task at a wait: the
    // capturer (which stops and joins its thread) first, then the encoder, then the track.
    auto owned_track = std::move(track);
    auto owned_encoder = std::move(encoder);
    auto owned_capturer = std::move(capturer);

    for (;;) {
        auto next = co_await owned_capturer->next_frame();
        if (!next) {
            log::warn(kTarget, "capture error — stopping video pipeline",
                      {log::field("error", next.error().display())});
            co_return;
        }
        if (!*next)
            co_return;
        CapturedFrame& frame = **next;
        fit_frame(frame, width, height);
        // A receiver that lost a picture cannot decode on until the next intra picture.
        if (owned_track->take_keyframe_request())
            owned_encoder.force_intra();
        if (auto st = owned_encoder.encode(frame); !st) {
            log::warn(kTarget, "encode push failed", {log::field("error", st.error().display())});
            continue;
        }
        auto out = owned_encoder.take_output();
        if (!out)
            continue;
        // Named first: g++ 12 may destroy a temporary in a co_await operand twice.
        VideoSample sample{std::move(*out), frame_interval};
        auto write = owned_track->write_sample(std::move(sample));
        auto written = co_await std::move(write);
        if (!written) {
            log::warn(kTarget, "write_sample failed — stopping video",
                      {log::field("error", written.error().display())});
            co_return;
        }
    }
}

} // namespace tarno::media
