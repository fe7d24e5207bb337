#include "transport/h264_track.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include "transport/peer_gst.hpp"

namespace tarno::transport {

namespace {

// Keyframe requests (PLI, FIR) travel upstream from the payloader as force-key-unit events.
GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event && gst_video_event_is_force_key_unit(event))
        (*static_cast<std::shared_ptr<std::atomic<bool>>*>(data))->store(true);
    return GST_PAD_PROBE_OK;
}

} // namespace

H264Track::Impl::Impl(GstElement* src)
    : appsrc(GST_ELEMENT(gst_object_ref(src))),
      keyframe_requested(std::make_shared<std::atomic<bool>>(false)) {
    GstPad* pad = gst_element_get_static_pad(appsrc, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event,
                      new std::shared_ptr<std::atomic<bool>>(keyframe_requested), [](gpointer d) {
                          delete static_cast<std::shared_ptr<std::atomic<bool>>*>(d);
                      });
    gst_object_unref(pad);
}

H264Track::Impl::~Impl() {
    gst_object_unref(appsrc);
}

H264Track::H264Track(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H264Track::~H264Track() = default;

bool H264Track::take_keyframe_request() {
    return impl_->keyframe_requested->exchange(false);
}

base::Task<base::Status> H264Track::write_sample(media::VideoSample sample) {
    auto& impl = *impl_;
    GstBuffer* buffer = gst_buffer_new_memdup(sample.data.data(), sample.data.size());
    auto duration = static_cast<GstClockTime>(sample.duration.count());
    {
        std::lock_guard lock(impl.m);
        if (!impl.started) {
            // Live source: stamps start at the pipeline's running time when the first sample
            // comes, then advance by each sample's duration.
            impl.started = true;
            GstClock* clock = gst_element_get_clock(impl.appsrc);
            if (clock) {
                GstClockTime now = gst_clock_get_time(clock);
                GstClockTime base = gst_element_get_base_time(impl.appsrc);
                impl.next_pts = now > base ? now - base : 0;
                gst_object_unref(clock);
            }
        }
        GST_BUFFER_PTS(buffer) = impl.next_pts;
        GST_BUFFER_DTS(buffer) = impl.next_pts;
        GST_BUFFER_DURATION(buffer) = duration;
        impl.next_pts += duration;
    }
    GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(impl.appsrc), buffer);
    if (flow != GST_FLOW_OK)
        co_return base::Error("video track closed");
    co_return base::Status{};
}

} // namespace tarno::transport
