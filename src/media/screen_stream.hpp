#pragma once
// How a session's screen stream starts: the monitor it shows, the encoder's size, and the
// video pipeline that carries it.

#include "base/error.hpp"
#include "base/task.hpp"
#include "media/capture_source.hpp"
#include "media/video_track.hpp"

#include <memory>

namespace tarno::media {

// Selects the primary monitor of `source` (else the first), builds an encoder of its size
// rounded down to even, and spawns on `executor` the video pipeline from `source` to `track`.
base::Task<base::Result<base::JoinHandle<void>>>
start_screen_stream(base::Executor executor, std::unique_ptr<CaptureSource> source,
                    std::shared_ptr<VideoTrack> track);

} // namespace tarno::media
