#include "media/x11/shm_image_pool.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace tarno::media::x11 {

ShmSegment::~ShmSegment() {
    if (addr != nullptr)
        ::shmdt(addr);
}

base::Result<ShmImagePool> ShmImagePool::create(const Connection& conn, std::size_t bytes,
                                                std::size_t count) {
    ShmImagePool pool(conn.get(), bytes);
    for (std::size_t i = 0; i < count; ++i) {
        const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id < 0)
            return base::Error::from_errno(errno).context("create shared memory");
        auto segment = std::make_shared<ShmSegment>();
        void* addr = ::shmat(id, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            const int err = errno;
            ::shmctl(id, IPC_RMID, nullptr);
            return base::Error::from_errno(err).context("map shared memory");
        }
        segment->addr = static_cast<std::uint8_t*>(addr);
        segment->size = bytes;
        segment->seg = xcb_generate_id(conn.get());
        xcb_generic_error_t* err = xcb_request_check(
            conn.get(),
            xcb_shm_attach_checked(conn.get(), segment->seg, static_cast<std::uint32_t>(id), 0));
        // Marked for removal once attached: it goes away with its last user.
        ::shmctl(id, IPC_RMID, nullptr);
        if (err != nullptr) {
            const int code = err->error_code;
            std::free(err);
            return base::Error(fmt::format("X error {}", code)).context("attach shared memory");
        }
        pool.segments_.push_back(std::move(segment));
    }
    return pool;
}

ShmImagePool::~ShmImagePool() {
    if (conn_ == nullptr || segments_.empty())
        return; // moved from
    for (const auto& s : segments_)
        xcb_shm_detach(conn_, s->seg);
    xcb_flush(conn_);
}

std::shared_ptr<ShmSegment> ShmImagePool::free_segment() const {
    for (const auto& s : segments_)
        if (!s->lent.load(std::memory_order_acquire))
            return s;
    return nullptr;
}

FrameBytes ShmImagePool::lend(std::shared_ptr<ShmSegment> segment, std::size_t bytes) {
    segment->lent.store(true, std::memory_order_relaxed);
    std::span<const std::uint8_t> view(segment->addr, bytes);
    ShmSegment* raw = segment.get();
    // The deleter keeps the segment mapped even if the pool is gone before the frame.
    std::shared_ptr<const void> lease(raw, [keep = std::move(segment)](const void*) {
        keep->lent.store(false, std::memory_order_release);
    });
    return FrameBytes(std::move(lease), view);
}

} // namespace tarno::media::x11
