#pragma once
// Where the video pipeline puts its access units: the session's outbound H.264 track.

#include "base/error.hpp"
#include "base/notify.hpp"
#include "base/task.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

namespace tarno::media {

struct VideoSample {
    std::vector<std::uint8_t> data;    // one Annex B access unit
    std::chrono::nanoseconds duration; // nominal; a track on a clock uses the real gap
};

// A receiver's request for a key picture: made on any thread, taken once.
class KeyframeRequest {
public:
    void ask() {
        asked_.store(true);
        wake_.notify_one();
    }
    bool take() { return asked_.exchange(false); }
    // Returns once a request is waiting (it stays there for take()).
    base::Task<void> waiting() {
        while (!asked_.load())
            co_await wake_.notified();
    }

private:
    std::atomic<bool> asked_{false};
    base::Notify wake_;
};

// What the link allows now, for an encoder that should not make more than arrives.
struct LinkBudget {
    std::uint32_t target_bps = 0;        // the estimate of what the link carries; 0: none
    std::chrono::milliseconds queued{0}; // how long what was handed over still waits to leave
};

class VideoTrack {
public:
    virtual ~VideoTrack() = default;
    // Sends the sample. Its media time is the moment of the hand-over where the track has a
    // clock, else the previous sample's plus its duration.
    virtual base::Task<base::Status> write_sample(VideoSample sample) = 0;
    // True once after the receiver asked for a fresh picture (it lost one it needs).
    virtual bool take_keyframe_request() = 0;
    // Returns once take_keyframe_request() would say true, so that a still screen can answer
    // at once; never for a receiver that does not ask.
    virtual base::Task<void> keyframe_requested() = 0;
    // The link's budget now; a track that knows nothing of its link gives no estimate.
    virtual LinkBudget link_budget() { return {}; }
    // What the encoder aims at from now on, for the track's own figures.
    virtual void encoder_target_changed(std::uint32_t) {}
};

} // namespace tarno::media
