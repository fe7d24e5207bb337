#include "transport/h264_track.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include "transport/link_control.hpp"
#include "transport/peer_gst.hpp"
#include "transport/video_retransmission.hpp"

#include <algorithm>
#include <optional>

namespace tarno::transport {

namespace {

// Keyframe requests (PLI, FIR) travel upstream from the payloader as force-key-unit events.
GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event && gst_video_event_is_force_key_unit(event))
        (*static_cast<std::shared_ptr<media::KeyframeRequest>*>(data))->ask();
    return GST_PAD_PROBE_OK;
}

// The pipeline's running time now, or none before the pipeline runs.
std::optional<GstClockTime> running_time(GstElement* element) {
    GstClock* clock = gst_element_get_clock(element);
    if (!clock)
        return std::nullopt;
    const GstClockTime now = gst_clock_get_time(clock);
    const GstClockTime base = gst_element_get_base_time(element);
    gst_object_unref(clock);
    return now > base ? now - base : 0;
}

} // namespace

H264Track::Impl::Impl(GstElement* src, std::shared_ptr<VideoRetransmission> rtx)
    : appsrc(GST_ELEMENT(gst_object_ref(src))), retransmission(std::move(rtx)),
      keyframe_requested(std::make_shared<media::KeyframeRequest>()) {
    GstPad* pad = gst_element_get_static_pad(appsrc, "src");
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event,
        new std::shared_ptr<media::KeyframeRequest>(keyframe_requested),
        [](gpointer d) { delete static_cast<std::shared_ptr<media::KeyframeRequest>*>(d); });
    gst_object_unref(pad);
}

H264Track::Impl::~Impl() {
    gst_object_unref(appsrc);
}

H264Track::H264Track(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H264Track::~H264Track() = default;

bool H264Track::take_keyframe_request() {
    return impl_->keyframe_requested->take();
}

H264Track::Retransmissions H264Track::retransmissions() const {
    if (!impl_->retransmission)
        return {};
    const auto c = impl_->retransmission->counts();
    return {c.requests, c.packets, c.tail_resends};
}

media::LinkBudget H264Track::link_budget() {
    return impl_->link ? impl_->link->budget() : media::LinkBudget{};
}

void H264Track::encoder_target_changed(std::uint32_t bps) {
    if (impl_->link)
        impl_->link->encoder_target_changed(bps);
}

LinkControl::Figures H264Track::link_figures() const {
    return impl_->link ? impl_->link->figures() : LinkControl::Figures{};
}

base::Task<void> H264Track::keyframe_requested() {
    // The request outlives a track released while this waits.
    auto request = impl_->keyframe_requested;
    co_await request->waiting();
}

base::Task<base::Status> H264Track::write_sample(media::VideoSample sample) {
    auto& impl = *impl_;
    GstBuffer* buffer = gst_buffer_new_memdup(sample.data.data(), sample.data.size());
    {
        // Stamped with the running time of the hand-over: a stamp fixed ahead of time would
        // make the sink hold the frame until it comes due. The duration is the time since
        // the previous sample (the given one for the first).
        std::lock_guard lock(impl.m);
        const auto given = static_cast<GstClockTime>(sample.duration.count());
        GstClockTime pts = impl.last_pts ? *impl.last_pts + given : 0;
        if (auto now = running_time(impl.appsrc))
            pts = impl.last_pts ? std::max(*now, *impl.last_pts) : *now;
        GST_BUFFER_PTS(buffer) = pts;
        GST_BUFFER_DTS(buffer) = pts;
        GST_BUFFER_DURATION(buffer) = impl.last_pts ? pts - *impl.last_pts : given;
        impl.last_pts = pts;
    }
    GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(impl.appsrc), buffer);
    if (flow != GST_FLOW_OK)
        co_return base::Error("video track closed");
    co_return base::Status{};
}

} // namespace tarno::transport
