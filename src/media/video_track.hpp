#pragma once
// Where the video pipeline puts its access units: the session's outbound H.264 track.

#include "base/error.hpp"
#include "base/task.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

namespace tarno::media {

struct VideoSample {
    std::vector<std::uint8_t> data; // one Annex B access unit
    std::chrono::nanoseconds duration;
};

class VideoTrack {
public:
    virtual ~VideoTrack() = default;
    // Sends the sample and advances the track's media time by its duration.
    virtual base::Task<base::Status> write_sample(VideoSample sample) = 0;
    // True once after the receiver asked for a fresh picture (it lost one it needs).
    virtual bool take_keyframe_request() { return false; }
};

} // namespace tarno::media
