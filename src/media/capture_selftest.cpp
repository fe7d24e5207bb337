#include "media/capture_selftest.hpp"

#include "base/fd_io.hpp"
#include "base/log.hpp"
#include "base/timeout.hpp"
#include "media/h264_encoder.hpp"
#include "media/video_pipeline.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace tarno::media {

namespace {

constexpr std::uint32_t kProgressEvery = 15;

// An optional "+", then one or more digits, within 32 bits.
std::optional<std::uint32_t> parse_u32(const std::string& text) {
    std::string_view s = text;
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xffffffffu)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

class OutputFile {
public:
    static base::Result<OutputFile> create(const std::string& path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return base::Error::from_errno(errno);
        return OutputFile(fd);
    }
    OutputFile(OutputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ~OutputFile() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    base::Status write_all(std::span<const std::uint8_t> bytes) {
        return base::write_all(fd_, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    }

private:
    explicit OutputFile(int fd) : fd_(fd) {}
    int fd_;
};

} // namespace

SelftestOptions parse_selftest_args(const std::vector<std::string>& args) {
    SelftestOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool known = a == "--frames" || a == "--monitor" || a == "--out";
        if (!known)
            continue;
        if (i + 1 >= args.size())
            break;
        const std::string& value = args[++i];
        if (a == "--out") {
            o.out = value;
        } else if (auto n = parse_u32(value)) {
            (a == "--frames" ? o.frames : o.monitor) = *n;
        }
    }
    return o;
}

base::Task<base::Status> capture_selftest(std::vector<std::string> args, SelftestSetup setup) {
    const SelftestOptions opts = parse_selftest_args(args);
    // Declared first, released last: the capturer's release stops and joins its thread.
    std::unique_ptr<CaptureSource> capturer = setup.make_source();
    TARNO_CO_TRY(std::vector<MonitorInfo> monitors, co_await capturer->list_monitors());
    if (monitors.empty())
        co_return base::Error("no monitors available");
    const MonitorInfo* monitor = &monitors.front();
    for (const auto& m : monitors)
        if (m.index == opts.monitor) {
            monitor = &m;
            break;
        }
    TARNO_CO_CHECK(co_await capturer->select_monitor(monitor->index));
    const std::uint32_t width = even_size(monitor->width);
    const std::uint32_t height = even_size(monitor->height);
    TARNO_CO_TRY(H264Encoder encoder, H264Encoder::create(width, height));
    TARNO_CO_TRY(OutputFile file, OutputFile::create(opts.out));

    base::Clock& clock = base::steady_clock();
    const auto deadline = clock.now() + setup.deadline;
    std::uint32_t captured = 0;
    std::uint64_t written_bytes = 0;
    while (captured < opts.frames) {
        const auto now = clock.now();
        if (now >= deadline) {
            log::warn(log::kHostTarget,
                      fmt::format("capture deadline hit before {} frames", opts.frames));
            break;
        }
        auto wait = base::timeout(clock, deadline - now, capturer->next_frame());
        auto next = co_await std::move(wait);
        if (!next)
            co_return base::Error("deadline has elapsed");
        if (!next->ok() || !**next) {
            co_await clock.sleep(setup.retry_pause);
            continue;
        }
        CapturedFrame& frame = ***next;
        fit_frame(frame, width, height);
        TARNO_CO_CHECK(encoder.encode(frame));
        if (auto out = encoder.take_output()) {
            TARNO_CO_CHECK(file.write_all(*out));
            written_bytes += out->size();
        }
        ++captured;
        if (captured % kProgressEvery == 0)
            log::info(
                log::kHostTarget, "encoding…",
                {log::field("captured", captured), log::field("written_bytes", written_bytes)});
    }
    log::info(log::kHostTarget, "capture complete",
              {log::field("frames", captured), log::field("bytes", written_bytes),
               log::field("path", opts.out)});
    co_return base::Status{};
}

} // namespace tarno::media
