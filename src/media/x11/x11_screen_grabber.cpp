// Grabs a monitor's rectangle of the root window into shared memory (MIT-SHM) when the
// picture changes. X has no frame events for the root, so the grabber watches for changes
// itself: DAMAGE reports drawing on the root (its children included), XFixes the
// pointer's shape changes, XInput 2 raw motion the pointer's moves by a device, RECORD the
// warps of the pointer by any client (see warp_watch.hpp), RandR changes of the monitors.
// A change is taken one refresh interval after the previous frame at the earliest, so
// bursts of drawing come out at most at the monitor's refresh rate.
//
// The monitor is followed by its RandR name, not by its number: when monitors come or go
// the numbers of the others shift, and the capture must not move to another monitor.
#include "media/x11/x11_screen_grabber.hpp"
#include "media/pointer_overlay.hpp"
#include "media/screen_grabber.hpp"
#include "media/x11/connection.hpp"
#include "media/x11/randr_monitors.hpp"
#include "media/x11/shm_image_pool.hpp"
#include "media/x11/warp_watch.hpp"

#include <atomic>
#include <cerrno>
#include <fmt/format.h>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

namespace tarno::media {

namespace {

using Clock = std::chrono::steady_clock;

// Two frames queued, one being encoded, one being grabbed.
constexpr std::size_t kPoolImages = 4;
// When RandR does not know the monitor's refresh rate (Xvfb, for one).
constexpr std::chrono::nanoseconds kDefaultRefreshInterval{1'000'000'000 / 60};

base::Status check_root_format(const x11::Connection& conn) {
    const xcb_setup_t* setup = xcb_get_setup(conn.get());
    const xcb_screen_t* screen = conn.screen();
    bool bpp32 = false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it))
        if (it.data->depth == screen->root_depth)
            bpp32 = it.data->bits_per_pixel == 32 && it.data->scanline_pad == 32;
    const xcb_visualtype_t* visual = nullptr;
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0 && !visual;
         xcb_depth_next(&d))
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v))
            if (v.data->visual_id == screen->root_visual)
                visual = v.data;
    // 32-bit little-endian pixels with these masks are the bytes B, G, R, X in memory.
    const bool bgrx = visual != nullptr && visual->red_mask == 0xff0000 &&
                      visual->green_mask == 0xff00 && visual->blue_mask == 0xff;
    if (!bpp32 || !bgrx || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
        return base::Error("the root window's pixels are not 32-bit B,G,R,X");
    return {};
}

bool intersects(const MonitorRect& a, std::int64_t left, std::int64_t top, std::int64_t width,
                std::int64_t height) {
    return left < std::int64_t{a.left} + a.width && a.left < left + width &&
           top < std::int64_t{a.top} + a.height && a.top < top + height;
}

// Where and what the pointer last was in a delivered frame.
struct DrawnPointer {
    std::int64_t left = 0, top = 0, width = 0, height = 0;
    std::uint32_t serial = 0;

    friend bool operator==(const DrawnPointer&, const DrawnPointer&) = default;
};

using CursorImage = x11::Reply<xcb_xfixes_get_cursor_image_reply_t>;

// The event codes of the extensions the grabber listens to.
struct Watched {
    std::uint8_t damage_event = 0;
    std::uint8_t xfixes_event = 0;
    std::optional<std::uint8_t> randr_event;
    std::optional<std::uint8_t> xinput_opcode;
    xcb_damage_damage_t damage = 0;
    xcb_xfixes_region_t damaged = 0; // receives the damage taken off `damage`
};

class X11ScreenGrabber final : public ScreenGrabber {
public:
    X11ScreenGrabber(x11::Connection conn, Watched watched, std::optional<x11::WarpWatch> warps,
                     int wake_fd, std::uint32_t index)
        : conn_(std::move(conn)), watched_(watched), warps_(std::move(warps)), wake_fd_(wake_fd),
          index_(index) {}
    ~X11ScreenGrabber() override { ::close(wake_fd_); }

    CaptureStatus grab(CapturedFrame& frame) override {
        for (;;) {
            if (interrupted_.load(std::memory_order_acquire))
                return CaptureStatus::interrupted;
            if (conn_.has_error())
                return fail(base::Error("the X connection broke"));
            read_events();
            if (geometry_changed_ || !rect_) {
                geometry_changed_ = false;
                if (auto status = resolve(); status != CaptureStatus::ok)
                    return status;
            }
            const bool pending = redraw_ || damaged_ || pointer_changed_;
            if (pending && Clock::now() >= due_) {
                CursorImage cursor = read_cursor();
                const bool changed = picture_changed();
                if (pointer_moved(cursor) || changed || redraw_)
                    return take(frame, cursor);
                continue;
            }
            // The requests above may have brought events in with their replies.
            if (read_events())
                continue;
            wait(pending ? due_ : Clock::time_point::max());
        }
    }

    void interrupt() override {
        interrupted_.store(true, std::memory_order_release);
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    }

    const base::Error& error() const override { return error_; }

private:
    CaptureStatus fail(base::Error e) {
        error_ = std::move(e);
        return CaptureStatus::error;
    }

    // True when any event came.
    bool read_events() {
        bool any = false;
        while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_.get())) {
            any = true;
            const std::uint8_t type = ev->response_type & 0x7f;
            if (type == watched_.damage_event + XCB_DAMAGE_NOTIFY)
                damaged_ = true;
            else if (type == watched_.xfixes_event + XCB_XFIXES_CURSOR_NOTIFY)
                pointer_changed_ = true;
            else if (type == XCB_GE_GENERIC)
                // Only motion is selected through XInput 2.
                pointer_changed_ =
                    pointer_changed_ || reinterpret_cast<xcb_ge_generic_event_t*>(ev)->extension ==
                                            watched_.xinput_opcode;
            else if (watched_.randr_event &&
                     (type == *watched_.randr_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                      type == *watched_.randr_event + XCB_RANDR_NOTIFY))
                geometry_changed_ = true;
            std::free(ev);
        }
        if (warps_) {
            if (warps_->take()) {
                pointer_changed_ = true;
                any = true;
            }
            if (warps_->ended())
                warps_.reset();
        }
        return any;
    }

    // Sleeps until an event, interrupt() or `deadline`.
    void wait(Clock::time_point deadline) {
        xcb_flush(conn_.get());
        pollfd fds[3] = {{xcb_get_file_descriptor(conn_.get()), POLLIN, 0},
                         {wake_fd_, POLLIN, 0},
                         {warps_ ? warps_->fd() : -1, POLLIN, 0}};
        timespec ts{};
        const timespec* timeout = nullptr;
        if (deadline != Clock::time_point::max()) {
            const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            timeout = &ts;
        }
        ::ppoll(fds, 3, timeout, nullptr);
    }

    // Finds the monitor: by number the first time, by its RandR name after that. Gone (or
    // of no size) is interrupted; a new place or size asks for a frame.
    CaptureStatus resolve() {
        auto found = x11::query_randr_monitors(conn_);
        if (!found)
            return fail(std::move(found).error());
        const x11::RandrMonitor* m = nullptr;
        if (!name_) {
            std::vector<RawMonitor> raw;
            for (const auto& f : *found)
                raw.push_back(f.raw);
            const auto numbered = monitors_from_raw(raw);
            if (const Monitor* n = find_monitor(numbered, index_))
                m = &(*found)[static_cast<std::size_t>(n - numbered.data())];
        } else {
            for (const auto& f : *found)
                if (f.name == *name_)
                    m = &f;
        }
        if (m == nullptr || m->raw.rect.width <= 0 || m->raw.rect.height <= 0)
            return CaptureStatus::interrupted;
        name_ = m->name;
        if (rect_ != m->raw.rect)
            redraw_ = true;
        rect_ = m->raw.rect;
        interval_ = x11::refresh_interval(conn_, m->output).value_or(kDefaultRefreshInterval);
        return CaptureStatus::ok;
    }

    // Takes the damage reported so far off the root; true when some of it is on our monitor.
    bool picture_changed() {
        if (!damaged_)
            return false;
        damaged_ = false;
        xcb_damage_subtract(conn_.get(), watched_.damage, XCB_NONE, watched_.damaged);
        auto region = x11::take_reply(xcb_xfixes_fetch_region_reply(
            conn_.get(), xcb_xfixes_fetch_region(conn_.get(), watched_.damaged), nullptr));
        if (!region)
            return true; // cannot tell where: take it as ours
        const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(region.get());
        const int count = xcb_xfixes_fetch_region_rectangles_length(region.get());
        for (int i = 0; i < count; ++i)
            if (intersects(*rect_, rects[i].x, rects[i].y, rects[i].width, rects[i].height))
                return true;
        return false;
    }

    CursorImage read_cursor() {
        return x11::take_reply(xcb_xfixes_get_cursor_image_reply(
            conn_.get(), xcb_xfixes_get_cursor_image(conn_.get()), nullptr));
    }

    static std::optional<DrawnPointer> placed(const CursorImage& cursor) {
        if (!cursor)
            return std::nullopt;
        return DrawnPointer{std::int64_t{cursor->x} - cursor->xhot,
                            std::int64_t{cursor->y} - cursor->yhot, cursor->width, cursor->height,
                            cursor->cursor_serial};
    }

    // True when the pointer moved or changed its shape where our monitor shows it (now or
    // in the last frame).
    bool pointer_moved(const CursorImage& cursor) {
        if (!pointer_changed_)
            return false;
        pointer_changed_ = false;
        const auto now = placed(cursor);
        if (now == drawn_)
            return false;
        const auto on_monitor = [&](const std::optional<DrawnPointer>& p) {
            return p && intersects(*rect_, p->left, p->top, p->width, p->height);
        };
        return on_monitor(now) || on_monitor(drawn_);
    }

    CaptureStatus take(CapturedFrame& frame, const CursorImage& cursor) {
        const MonitorRect r = *rect_;
        const std::size_t bytes = std::size_t(r.width) * std::size_t(r.height) * 4;
        if (!pool_ || pool_->segment_bytes() != bytes) {
            pool_.reset();
            auto pool = x11::ShmImagePool::create(conn_, bytes, kPoolImages);
            if (!pool)
                return fail(std::move(pool).error());
            pool_.emplace(std::move(*pool));
        }
        auto segment = pool_->free_segment();
        // Every image is still with the consumer, which holds more than the queue allows:
        // this frame would be dropped anyway. The change stays due; try again a refresh
        // interval later.
        if (!segment) {
            redraw_ = true;
            due_ = Clock::now() + interval_;
            return CaptureStatus::timeout;
        }

        xcb_generic_error_t* err = nullptr;
        auto reply = x11::take_reply(xcb_shm_get_image_reply(
            conn_.get(),
            xcb_shm_get_image(conn_.get(), conn_.root(), static_cast<std::int16_t>(r.left),
                              static_cast<std::int16_t>(r.top), static_cast<std::uint16_t>(r.width),
                              static_cast<std::uint16_t>(r.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                              segment->seg, 0),
            &err));
        if (!reply) {
            const int code = err != nullptr ? err->error_code : 0;
            std::free(err);
            // The rectangle no longer fits the root: the screen changed under us.
            if (code == XCB_MATCH && !stale_) {
                stale_ = true;
                geometry_changed_ = true;
                redraw_ = true;
                return CaptureStatus::reinit;
            }
            return fail(base::Error(fmt::format("shared-memory grab failed (X error {})", code)));
        }
        stale_ = false;
        if (reply->size != bytes)
            return fail(base::Error("the grabbed image has an unexpected size"));

        frame.width = static_cast<std::uint32_t>(r.width);
        frame.height = static_cast<std::uint32_t>(r.height);
        frame.stride = frame.width * 4;
        drawn_ = placed(cursor);
        if (drawn_) {
            const PointerImage image{
                {xcb_xfixes_get_cursor_image_cursor_image(cursor.get()),
                 static_cast<std::size_t>(
                     xcb_xfixes_get_cursor_image_cursor_image_length(cursor.get()))},
                cursor->width,
                cursor->height};
            if (image.argb.size() >= std::size_t{image.width} * image.height)
                draw_pointer({segment->addr, bytes}, frame.width, frame.height, frame.stride, image,
                             drawn_->left - r.left, drawn_->top - r.top);
        }
        frame.data = x11::ShmImagePool::lend(std::move(segment), bytes);
        redraw_ = false;
        due_ = Clock::now() + interval_;
        return CaptureStatus::ok;
    }

    x11::Connection conn_;
    Watched watched_;
    std::optional<x11::WarpWatch> warps_;
    int wake_fd_;
    std::atomic<bool> interrupted_{false};
    std::optional<x11::ShmImagePool> pool_;
    std::uint32_t index_;
    std::optional<xcb_atom_t> name_;
    std::optional<MonitorRect> rect_;
    std::chrono::nanoseconds interval_ = kDefaultRefreshInterval;
    Clock::time_point due_ = Clock::time_point::min();
    std::optional<DrawnPointer> drawn_;
    bool redraw_ = true; // the first frame, or one after a change of geometry
    bool damaged_ = false;
    bool pointer_changed_ = false;
    bool geometry_changed_ = false;
    bool stale_ = false;
    base::Error error_{""};
};

const xcb_query_extension_reply_t* extension(const x11::Connection& conn, xcb_extension_t* id) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn.get(), id);
    return ext != nullptr && ext->present ? ext : nullptr;
}

// Asks for the events that tell of a change of the picture, the pointer or the monitors.
base::Result<Watched> watch_changes(const x11::Connection& conn) {
    xcb_connection_t* c = conn.get();
    Watched w;
    // Each version first: the server sends a client only the events of its version.
    const auto* damage = extension(conn, &xcb_damage_id);
    const auto* xfixes = extension(conn, &xcb_xfixes_id);
    if (damage == nullptr || xfixes == nullptr)
        return base::Error("the X server has no DAMAGE or XFIXES extension");
    std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    std::free(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    w.damage_event = damage->first_event;
    w.xfixes_event = xfixes->first_event;
    w.damage = xcb_generate_id(c);
    xcb_damage_create(c, w.damage, conn.root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    w.damaged = xcb_generate_id(c);
    xcb_xfixes_create_region(c, w.damaged, 0, nullptr);
    xcb_xfixes_select_cursor_input(c, conn.root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);

    if (const auto* randr = extension(conn, &xcb_randr_id)) {
        std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
        xcb_randr_select_input(c, conn.root(),
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
        w.randr_event = randr->first_event;
    }
    // Raw motion reaches the root whichever window the pointer is over, but only a device's
    // moves bring it. Motion, which a warp brings too, reaches the root only where no window
    // in between takes it; selecting it also makes every warp an event for some client,
    // and the server sends the recorded warps out with its next events. Without XInput 2 a
    // move alone is seen with the next change of the picture.
    if (const auto* xinput = extension(conn, &xcb_input_id)) {
        auto version = x11::take_reply(
            xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
        if (version && version->major_version >= 2) {
            struct {
                xcb_input_event_mask_t head;
                std::uint32_t bits;
            } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
                   XCB_INPUT_XI_EVENT_MASK_RAW_MOTION | XCB_INPUT_XI_EVENT_MASK_MOTION};
            xcb_input_xi_select_events(c, conn.root(), 1, &mask.head);
            w.xinput_opcode = xinput->major_opcode;
        }
    }
    xcb_flush(c);
    return w;
}

} // namespace

base::Result<std::unique_ptr<ScreenGrabber>>
x11::open_x11_screen_grabber(std::uint32_t monitor_index) {
    TARNO_TRY(auto conn, x11::Connection::open());
    if (extension(conn, &xcb_shm_id) == nullptr)
        return base::Error("the X server has no MIT-SHM extension");
    TARNO_CHECK(check_root_format(conn));
    TARNO_TRY(auto watched, watch_changes(conn));
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0)
        return base::Error::from_errno(errno).context("create the capture's wake-up");
    // Without RECORD a warp alone is seen with the next change of the picture, unless its
    // motion reaches the root.
    auto warps = x11::WarpWatch::open(watched.xinput_opcode);
    return std::unique_ptr<ScreenGrabber>(std::make_unique<X11ScreenGrabber>(
        std::move(conn), watched, std::move(warps), wake_fd, monitor_index));
}

} // namespace tarno::media
