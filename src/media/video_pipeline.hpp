#pragma once
// Streams the screen: each captured frame is encoded and each non-empty access unit is
// written as one sample (frame_interval its nominal duration; the track stamps it with the
// time of the hand-over). No timer of its own: the capture sets the pace.

#include "base/task.hpp"
#include "media/capture_source.hpp"
#include "media/h264_encoder.hpp"
#include "media/video_track.hpp"

#include <chrono>
#include <memory>

namespace tarno::media {

inline constexpr std::chrono::milliseconds kFrameInterval{33};
// A receiver that has had no new picture for 3 s asks for a key picture (Chromium does, and
// then again every 3 s): a still screen sends its last picture again once a second instead, a
// picture of a few bytes.
inline constexpr std::chrono::milliseconds kStillScreenRefresh{1000};
// A picture waits while what went before it still needs this long to leave at the link's
// estimate: sent now it would only queue behind them, and a newer frame may replace it.
inline constexpr std::chrono::milliseconds kSendQueueLimit{33};
// The share of the link's estimate the encoder aims at: retransmissions and packet headers
// take the rest.
inline constexpr double kEncoderShare = 0.85;
// A key picture after the session's first (a new page) is made to leave within a third of a
// frame interval at the link's estimate, coarse if need be, and is sharpened after: what a
// person waits for is the page, and a page of text at the coarsest leaves 3-10 times sooner.
inline constexpr std::chrono::milliseconds kKeyPictureTime{10};
// A screen that has not changed for this long is still: its picture is made finer (as far as
// the link lets it) until the encoder can do no better.
inline constexpr std::chrono::milliseconds kRefineAfter{100};

// Ends when the capture ends (silently), on a capture error or a failed sample write
// (both logged), or when aborted. Releases the capturer, then the encoder, then the track.
// `width` x `height` is the encoder's size: the monitor's rounded down to even. When the
// frames come at another even size (the monitor's mode changed), a new encoder is made for
// it, so the stream goes on at the new size from an IDR picture; a size above the
// encoder's limit is warned about once and gives no video until the size changes. A picture
// the codec skipped is encoded again after `frame_interval` unless a newer frame comes; on a
// still screen a key-frame request is answered at once from the last picture, and the last
// picture is sent again every kStillScreenRefresh. The encoder's target follows the track's
// estimate of the link; while the link is busy the newest frame waits (older waiting ones are
// dropped), and a still screen's picture is made finer once it has been still kRefineAfter.
base::Task<void> video_pipeline_task(H264Encoder encoder, std::chrono::nanoseconds frame_interval,
                                     std::unique_ptr<CaptureSource> capturer,
                                     std::shared_ptr<VideoTrack> track, std::uint32_t width,
                                     std::uint32_t height);

// Crops a frame at least the encoder's size to its top-left width x height; a smaller
// frame keeps its size (and the encoder refuses it).
void fit_frame(CapturedFrame& frame, std::uint32_t width, std::uint32_t height);

} // namespace tarno::media
