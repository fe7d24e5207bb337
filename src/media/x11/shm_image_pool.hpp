#pragma once
// Shared-memory images that the X server fills and frames borrow. A handed-out image is
// not reused until every frame viewing it is gone, so a frame needs no copy of its own.
// Mapped writable: the pointer is drawn into an image before it is lent.

#include "base/error.hpp"
#include "media/captured_frame.hpp"
#include "media/x11/connection.hpp"

#include <atomic>
#include <memory>
#include <vector>

#include <xcb/shm.h>

namespace tarno::media::x11 {

struct ShmSegment {
    std::uint8_t* addr = nullptr;
    std::size_t size = 0;
    xcb_shm_seg_t seg = 0;
    std::atomic<bool> lent{false};

    ~ShmSegment();
};

class ShmImagePool {
public:
    // `count` segments of `bytes` each, attached to the server on `conn`.
    static base::Result<ShmImagePool> create(const Connection& conn, std::size_t bytes,
                                             std::size_t count);

    ShmImagePool(ShmImagePool&&) = default;
    ShmImagePool& operator=(ShmImagePool&&) = default;
    ~ShmImagePool();

    std::size_t segment_bytes() const { return bytes_; }

    // A segment no frame is viewing, or none when all are lent.
    std::shared_ptr<ShmSegment> free_segment() const;

    // The view a frame holds; the segment returns to the pool when the last copy goes.
    static FrameBytes lend(std::shared_ptr<ShmSegment> segment, std::size_t bytes);

private:
    ShmImagePool(xcb_connection_t* conn, std::size_t bytes) : conn_(conn), bytes_(bytes) {}
    xcb_connection_t* conn_ = nullptr;
    std::size_t bytes_ = 0;
    std::vector<std::shared_ptr<ShmSegment>> segments_;
};

} // namespace tarno::media::x11
