#include "media/video_pipeline.hpp"

#include "base/log.hpp"
#include "base/timeout.hpp"

#include <optional>
#include <tuple>
#include <utility>

namespace tarno::media {

namespace {

// Makes `encoder` (of `width` x `height`) the one for the frame's even size, building a
// new one when the size changed. False when there is no encoder for it: the frame is
// skipped, with one warning per refused size.
bool fit_encoder(const CapturedFrame& frame, H264Encoder& encoder, std::uint32_t& width,
                 std::uint32_t& height,
                 std::optional<std::pair<std::uint32_t, std::uint32_t>>& refused) {
    const std::pair size{even_size(frame.width), even_size(frame.height)};
    if (auto fits = H264Encoder::check_size(size.first, size.second); !fits) {
        if (refused != size)
            log::warn(log::kHostTarget, "encode push failed",
                      {log::field("error", fits.error().display())});
        refused = size;
        return false;
    }
    refused.reset();
    if (size == std::pair{width, height})
        return true;
    auto rebuilt = H264Encoder::create(size.first, size.second);
    if (!rebuilt) {
        log::warn(log::kHostTarget, "encode push failed",
                  {log::field("error", rebuilt.error().display())});
        return false;
    }
    encoder = std::move(*rebuilt);
    std::tie(width, height) = size;
    log::info(log::kHostTarget, "video size changed",
              {log::field("width", width), log::field("height", height)});
    return true;
}

} // namespace

void fit_frame(CapturedFrame& frame, std::uint32_t width, std::uint32_t height) {
    if (frame.width >= width && frame.height >= height) {
        frame.width = width;
        frame.height = height;
    }
}

namespace {

// Encodes what the encoder holds into a sample and writes it. Nothing to write (the codec
// skipped the picture) is not an error: `skipped` says so.
base::Task<base::Status> write_encoded(H264Encoder& encoder, VideoTrack& track,
                                       std::chrono::nanoseconds frame_interval, bool& skipped) {
    auto out = encoder.take_output();
    skipped = !out;
    if (!out)
        co_return base::Status{};
    // Named first: g++ 12 may destroy a temporary in a co_await operand twice.
    VideoSample sample{std::move(*out), frame_interval};
    auto write = track.write_sample(std::move(sample));
    co_return co_await std::move(write);
}

} // namespace

base::Task<void> video_pipeline_task(H264Encoder encoder, std::chrono::nanoseconds frame_interval,
                                     std::unique_ptr<CaptureSource> capturer,
                                     std::shared_ptr<VideoTrack> track, std::uint32_t width,
                                     std::uint32_t height) {
    // Locals go in reverse order, also when an abort ends the task at a wait: the
    // capturer (which stops and joins its thread) first, then the encoder, then the track.
    auto owned_track = std::move(track);
    auto owned_encoder = std::move(encoder);
    auto owned_capturer = std::move(capturer);
    // A size the encoder cannot take, once warned about.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> refused;
    // The capture sends frames only when the screen changes, so on a still screen no later
    // frame comes to carry a picture the codec skipped, to answer a key-frame request, or to
    // keep the receiver from asking for one: then the last picture is encoded again.
    bool owed = false;
    bool encoded_any = false;

    for (;;) {
        const auto quiet = owed ? std::chrono::duration_cast<base::Clock::Duration>(frame_interval)
                                : base::Clock::Duration{kStillScreenRefresh};
        auto next = owned_capturer->next_frame();
        auto woke = co_await base::first_of(
            std::move(next), base::timeout(quiet, owned_track->keyframe_requested()));
        bool skipped = false;
        base::Status written;
        if (woke.index() == 1) {
            if (!encoded_any)
                continue;
            if (owned_track->take_keyframe_request())
                owned_encoder.force_intra();
            if (auto st = owned_encoder.encode_again(); !st) {
                log::warn(log::kHostTarget, "encode push failed",
                          {log::field("error", st.error().display())});
                continue;
            }
            written = co_await write_encoded(owned_encoder, *owned_track, frame_interval, skipped);
        } else {
            auto& next_frame = std::get<0>(woke);
            if (!next_frame) {
                log::warn(log::kHostTarget, "capture error — stopping video pipeline",
                          {log::field("error", next_frame.error().display())});
                co_return;
            }
            if (!*next_frame)
                co_return;
            CapturedFrame& frame = **next_frame;
            if (!fit_encoder(frame, owned_encoder, width, height, refused)) {
                encoded_any = owed = false;
                continue;
            }
            fit_frame(frame, width, height);
            // A receiver that lost a picture cannot decode on until the next intra picture.
            if (owned_track->take_keyframe_request())
                owned_encoder.force_intra();
            if (auto st = owned_encoder.encode(frame); !st) {
                log::warn(log::kHostTarget, "encode push failed",
                          {log::field("error", st.error().display())});
                encoded_any = owed = false;
                continue;
            }
            encoded_any = true;
            written = co_await write_encoded(owned_encoder, *owned_track, frame_interval, skipped);
        }
        owed = skipped;
        if (!written) {
            log::warn(log::kHostTarget, "write_sample failed — stopping video",
                      {log::field("error", written.error().display())});
            co_return;
        }
    }
}

} // namespace tarno::media
