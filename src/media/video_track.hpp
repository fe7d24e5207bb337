#pragma once
// Where the video pipeline puts its access units: the session's outbound H.264 track.

#include "base/error.hpp"
#include "base/task.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

namespace tarno::media {

struct VideoSample {
    std::vector<std::uint8_t> data;    // one Annex B access unit
    std::chrono::nanoseconds duration; // nominal; a track on a clock uses the real gap
};

class VideoTrack {
public:
    virtual ~VideoTrack() = default;
    // Sends the sample. Its media time is the moment of the hand-over where the track has a
    // clock, else the previous sample's plus its duration.
    virtual base::Task<base::Status> write_sample(VideoSample sample) = 0;
    // True once after the receiver asked for a fresh picture (it lost one it needs).
    virtual bool take_keyframe_request() { return false; }
};

} // namespace tarno::media
