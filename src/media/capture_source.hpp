#pragma once
// The capture interface the rest of the host uses: list the monitors, choose one, pull
// its frames. Destroying a source stops its capture.

#include "base/error.hpp"
#include "base/task.hpp"
#include "media/captured_frame.hpp"
#include "media/monitors.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tarno::media {

class CaptureSource {
public:
    virtual ~CaptureSource() = default;

    // Changes nothing of the capture.
    virtual base::Task<base::Result<std::vector<MonitorInfo>>> list_monitors() = 0;
    // Stops any capture, then captures the listed monitor with this number (0 means 1).
    virtual base::Task<base::Status> select_monitor(std::uint32_t index) = 0;
    // The next frame, starting the capture if none runs; none once it has ended.
    virtual base::Task<base::Result<std::optional<CapturedFrame>>> next_frame() = 0;
};

// The screen capturer of this platform.
std::unique_ptr<CaptureSource> make_capture_source();

} // namespace tarno::media
