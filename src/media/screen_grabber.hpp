#pragma once
// The platform's screen grab: waits until one monitor's picture changes and copies it.
// One grabber belongs to one capture thread, which owns its display connection.

#include "base/error.hpp"
#include "media/captured_frame.hpp"

#include <cstdint>
#include <memory>

namespace tarno::media {

// What one step of the capture loop came to. The loop never fails outright: it looks at
// the status and goes on or ends.
enum class CaptureStatus {
    ok,          // a frame is ready
    reinit,      // the monitor's size or place changed; the next grab has the new geometry
    timeout,     // nothing to do this time (no image free to grab into)
    interrupted, // the run is over: the monitor went away, or interrupt() was called
    error,       // the run cannot go on: see ScreenGrabber::error()
};

class ScreenGrabber {
public:
    virtual ~ScreenGrabber() = default;

    // On ok, `frame` gets the pixels, width, height and stride of the monitor's image,
    // the pointer drawn in. The first grab takes the picture at once; each later one
    // waits for a change of the picture (the pointer's moves and shapes included), and
    // for one refresh interval of the monitor after the previous frame, so that changes
    // come at most at the refresh rate and a static screen gives no frames.
    virtual CaptureStatus grab(CapturedFrame& frame) = 0;

    // Makes a waiting grab, and every later one, say interrupted. Any thread may call it.
    virtual void interrupt() = 0;

    // Why the last grab said error.
    virtual const base::Error& error() const = 0;
};

// A grabber for the listed monitor with this number, on a new display connection of the
// calling thread. A monitor that is gone by then makes the first grab say interrupted.
base::Result<std::unique_ptr<ScreenGrabber>> open_screen_grabber(std::uint32_t monitor_index);

} // namespace tarno::media
