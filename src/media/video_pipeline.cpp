#include "media/video_pipeline.hpp"

#include "base/log.hpp"
#include "base/timeout.hpp"

#include <algorithm>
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

// What was handed over still needs longer than a frame interval to leave.
bool link_busy(const LinkBudget& budget) {
    return budget.queued > kSendQueueLimit;
}

// Follows the link's estimate with the encoder's target, leaving room for retransmissions and
// packet headers; a track without an estimate leaves the encoder as it is.
class EncoderTarget {
public:
    void follow(H264Encoder& encoder, VideoTrack& track) {
        const auto budget = track.link_budget();
        if (budget.target_bps == 0)
            return;
        const auto bps = static_cast<std::uint32_t>(budget.target_bps * kEncoderShare);
        // Small moves of the estimate are not worth a new rate-control budget.
        if (set_ != 0 && bps > set_ * 0.95 && bps < set_ * 1.05)
            return;
        encoder.set_target_bitrate(bps);
        encoder.set_key_picture_budget(static_cast<std::size_t>(
            budget.target_bps / 8.0 * std::chrono::duration<double>(kKeyPictureTime).count()));
        track.encoder_target_changed(bps);
        set_ = bps;
        log::debug(log::kHostTarget, "encoder target",
                   {log::field("target_bps", bps), log::field("estimate_bps", budget.target_bps)});
    }

private:
    std::uint32_t set_ = 0;
};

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
    using Duration = base::Clock::Duration;
    using TimePoint = base::Clock::TimePoint;
    auto& clock = base::steady_clock();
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
    bool keyframe_owed = false;
    bool encoded_any = false;
    // The newest frame while the link is still busy with earlier pictures.
    std::optional<CapturedFrame> held;
    // When the still screen's picture is next made finer; none once it is as fine as it gets.
    std::optional<TimePoint> refine_at;
    TimePoint last_write = clock.now();
    // What waits in the link's queue is only a still screen's sharpening: a change does not
    // wait behind it (on an open link that still sent little, a change waited 60-90 ms behind
    // the sharpening of the one before).
    bool only_refined = false;
    EncoderTarget target;
    const auto interval = std::chrono::duration_cast<Duration>(frame_interval);

    auto failed = [&](const base::Error& error) {
        log::warn(log::kHostTarget, "encode push failed", {log::field("error", error.display())});
    };
    // Writes what the encoder holds; false ends the task.
    auto write = [&]() -> base::Task<bool> {
        bool skipped = false;
        auto written = co_await write_encoded(owned_encoder, *owned_track, frame_interval, skipped);
        owed = skipped;
        if (!skipped)
            last_write = clock.now();
        if (!written) {
            log::warn(log::kHostTarget, "write_sample failed — stopping video",
                      {log::field("error", written.error().display())});
            co_return false;
        }
        co_return true;
    };
    auto encode_frame = [&](CapturedFrame& frame) -> bool {
        target.follow(owned_encoder, *owned_track);
        keyframe_owed = false;
        if (auto st = owned_encoder.encode(frame); !st) {
            failed(st.error());
            encoded_any = owed = false;
            refine_at.reset();
            return false;
        }
        encoded_any = true;
        refine_at = clock.now() + kRefineAfter;
        return true;
    };

    for (;;) {
        const auto budget = owned_track->link_budget();
        const auto now = clock.now();
        // What is due without a new frame, and when.
        TimePoint due = last_write + kStillScreenRefresh;
        if (held || keyframe_owed)
            due = now;
        else if (owed)
            due = last_write + interval;
        else if (refine_at)
            due = *refine_at;
        // A busy link is looked at again once its queue should be short enough.
        if (link_busy(budget) && due < now + interval)
            due = now + std::clamp<Duration>(
                            std::chrono::duration_cast<Duration>(budget.queued - kSendQueueLimit),
                            std::chrono::milliseconds(2), interval);
        auto next = owned_capturer->next_frame();
        auto woke = co_await base::first_of(
            std::move(next),
            base::timeout(std::max<Duration>(due - now, {}), owned_track->keyframe_requested()));
        // A receiver that lost a picture cannot decode on until the next intra picture; it
        // waits for the link like any other picture, since an earlier one is still on its way.
        if (owned_track->take_keyframe_request()) {
            owned_encoder.force_intra();
            keyframe_owed = true;
        }

        if (woke.index() == 0) {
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
                held.reset();
                refine_at.reset();
                continue;
            }
            fit_frame(frame, width, height);
            // Pictures that cannot leave yet would only queue up behind the earlier ones: the
            // newest frame waits instead, and replaces any that waited before it.
            if (!only_refined && link_busy(owned_track->link_budget())) {
                held = std::move(frame);
                continue;
            }
            held.reset();
            if (!encode_frame(frame))
                continue;
            only_refined = false;
            if (!co_await write())
                co_return;
            continue;
        }

        // Time passed, or the receiver asked for a key picture.
        if (link_busy(owned_track->link_budget()))
            continue;
        bool refined = false;
        if (held) {
            CapturedFrame frame = std::move(*held);
            held.reset();
            if (!encode_frame(frame))
                continue;
        } else if (!encoded_any) {
            continue;
        } else if (keyframe_owed || owed || clock.now() - last_write >= kStillScreenRefresh) {
            keyframe_owed = false;
            target.follow(owned_encoder, *owned_track);
            if (auto st = owned_encoder.encode_again(); !st) {
                failed(st.error());
                continue;
            }
        } else if (refine_at && clock.now() >= *refine_at) {
            // A change cannot overtake a sharpening picture (it refers to it), so sharpening
            // waits for an empty queue: a change then waits for one such picture at most (on an
            // open link that carried little, a change waited 60-80 ms behind two or three).
            if (const auto queued = owned_track->link_budget().queued; queued.count() > 0) {
                refine_at = clock.now() + std::max<Duration>(queued, std::chrono::milliseconds(2));
                continue;
            }
            target.follow(owned_encoder, *owned_track);
            auto made = owned_encoder.encode_refinement();
            if (!made) {
                failed(made.error());
                refine_at.reset();
                continue;
            }
            if (!*made) {
                refine_at.reset(); // as fine as it gets
                continue;
            }
            refine_at = clock.now() + interval;
            refined = true;
        } else {
            continue;
        }
        only_refined = refined;
        if (!co_await write())
            co_return;
    }
}

} // namespace tarno::media
