// Grabs a monitor's rectangle of the root window into shared memory (MIT-SHM). X has no
// frame events for the root, so the capture thread asks at its own pace; RandR events
// tell when the monitors change, and the monitor is then looked up again by number.
#include "media/screen_grabber.hpp"
#include "media/x11/connection.hpp"
#include "media/x11/randr_monitors.hpp"
#include "media/x11/shm_image_pool.hpp"

#include <fmt/format.h>
#include <optional>
#include <xcb/randr.h>
#include <xcb/shm.h>

namespace tarno::media {

namespace {

// Two frames queued, one being encoded, one being grabbed.
constexpr std::size_t kPoolImages = 4;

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

class X11ScreenGrabber final : public ScreenGrabber {
public:
    X11ScreenGrabber(x11::Connection conn, std::uint32_t index)
        : conn_(std::move(conn)), index_(index) {}

    CaptureStatus grab(CapturedFrame& frame) override {
        if (conn_.has_error())
            return fail(base::Error("the X connection broke"));
        if (drain_events() || !rect_) {
            auto status = resolve();
            if (status != CaptureStatus::ok)
                return status;
        }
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
        // this frame would be dropped anyway.
        if (!segment)
            return CaptureStatus::timeout;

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
                rect_.reset();
                return CaptureStatus::reinit;
            }
            return fail(base::Error(fmt::format("shared-memory grab failed (X error {})", code)));
        }
        stale_ = false;
        if (reply->size != bytes)
            return fail(base::Error("the grabbed image has an unexpected size"));
        frame.data = x11::ShmImagePool::lend(std::move(segment), bytes);
        frame.width = static_cast<std::uint32_t>(r.width);
        frame.height = static_cast<std::uint32_t>(r.height);
        frame.stride = frame.width * 4;
        return CaptureStatus::ok;
    }

    const base::Error& error() const override { return error_; }

private:
    CaptureStatus fail(base::Error e) {
        error_ = std::move(e);
        return CaptureStatus::error;
    }

    // True when RandR said the monitors changed.
    bool drain_events() {
        bool changed = false;
        while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_.get())) {
            changed = true; // only RandR events are selected
            std::free(ev);
        }
        return changed;
    }

    CaptureStatus resolve() {
        auto monitors = x11::query_monitors(conn_);
        if (!monitors)
            return fail(std::move(monitors).error());
        const Monitor* m = find_monitor(*monitors, index_);
        if (m == nullptr || m->rect.width <= 0 || m->rect.height <= 0)
            return CaptureStatus::interrupted;
        const bool first = !rect_ && !stale_;
        const bool moved = rect_ && *rect_ != m->rect;
        rect_ = m->rect;
        return first || !moved ? CaptureStatus::ok : CaptureStatus::reinit;
    }

    x11::Connection conn_;
    std::optional<x11::ShmImagePool> pool_;
    std::uint32_t index_;
    std::optional<MonitorRect> rect_;
    bool stale_ = false;
    base::Error error_{""};
};

} // namespace

base::Result<std::unique_ptr<ScreenGrabber>> open_screen_grabber(std::uint32_t monitor_index) {
    TARNO_TRY(auto conn, x11::Connection::open());
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(conn.get(), &xcb_shm_id);
    if (shm == nullptr || !shm->present)
        return base::Error("the X server has no MIT-SHM extension");
    TARNO_CHECK(check_root_format(conn));
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(conn.get(), &xcb_randr_id);
    const bool has_randr = randr != nullptr && randr->present;
    if (has_randr) {
        // The version first: the server sends a client only the events of its version.
        std::free(xcb_randr_query_version_reply(
            conn.get(), xcb_randr_query_version(conn.get(), 1, 5), nullptr));
        xcb_randr_select_input(conn.get(), conn.root(),
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
        xcb_flush(conn.get());
    }
    return std::unique_ptr<ScreenGrabber>(
        std::make_unique<X11ScreenGrabber>(std::move(conn), monitor_index));
}

} // namespace tarno::media
