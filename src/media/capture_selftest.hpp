#pragma once
// The "capture" subcommand: captures one monitor, encodes the frames to H.264 and writes
// them to a raw Annex B file, to exercise capture and encoding without a client.

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "media/capture_source.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarno::media {

struct SelftestOptions {
    std::uint32_t frames = 60;
    std::uint32_t monitor = 1;
    std::string out = "out.h264";

    friend bool operator==(const SelftestOptions&, const SelftestOptions&) = default;
};

// "--frames N", "--monitor N", "--out PATH"; a value that does not read as a u32 keeps
// the option as it was, and anything else is skipped.
SelftestOptions parse_selftest_args(const std::vector<std::string>& args);

struct SelftestSetup {
    std::function<std::unique_ptr<CaptureSource>()> make_source = make_capture_source;
    std::chrono::nanoseconds deadline = std::chrono::seconds(60);
    // Pause before asking again when the capture has ended or failed, so the wait for the
    // deadline does not spin.
    std::chrono::nanoseconds retry_pause = std::chrono::milliseconds(20);
};

// `args` are the arguments after "capture".
base::Task<base::Status> capture_selftest(std::vector<std::string> args, SelftestSetup setup = {});

} // namespace tarno::media
