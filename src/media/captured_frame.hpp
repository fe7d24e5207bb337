#pragma once
// One captured screen frame: rows of B, G, R, A bytes, top row first.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tarno::media {

// The frame's pixel bytes: either a vector of its own, or a view into a buffer that
// `owner` keeps alive (the capture hands out its shared-memory images this way, so a
// frame reaches the converter without a copy).
class FrameBytes {
public:
    FrameBytes() = default;
    explicit FrameBytes(std::vector<std::uint8_t> bytes)
        : owner_(std::make_shared<std::vector<std::uint8_t>>(std::move(bytes))),
          bytes_(*static_cast<const std::vector<std::uint8_t>*>(owner_.get())) {}
    FrameBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
        : owner_(std::move(owner)), bytes_(bytes) {}

    std::span<const std::uint8_t> span() const { return bytes_; }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }

private:
    std::shared_ptr<const void> owner_;
    std::span<const std::uint8_t> bytes_;
};

struct CapturedFrame {
    FrameBytes data;                // height x stride bytes, row padding kept
    std::uint64_t timestamp_ms = 0; // wall clock at hand-over, ms since 1970 (0 before)
    std::uint32_t monitor_index = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0; // bytes from one row to the next, at least width x 4
};

} // namespace tarno::media
