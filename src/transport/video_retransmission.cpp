#include "transport/video_retransmission.hpp"

#include <gst/rtp/gstrtpbuffer.h>

#include <string_view>

#include "transport/peer_gst.hpp"

namespace tarno::transport {

namespace {

// The request rtpsession sends upstream for a NACKed packet; the RTX sender answers it.
GstEvent* retransmission_request(guint16 seq, guint ssrc) {
    return gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                gst_structure_new("GstRTPRetransmissionRequest", "seqnum",
                                                  G_TYPE_UINT, guint{seq}, "ssrc", G_TYPE_UINT,
                                                  ssrc, nullptr));
}

std::optional<std::pair<bool, guint16>> marker_and_seq(GstBuffer* buffer) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
        return std::nullopt;
    std::pair<bool, guint16> out{gst_rtp_buffer_get_marker(&rtp) != FALSE,
                                 gst_rtp_buffer_get_seq(&rtp)};
    gst_rtp_buffer_unmap(&rtp);
    return out;
}

} // namespace

std::shared_ptr<VideoRetransmission> VideoRetransmission::watch(GstElement* pipeline) {
    std::shared_ptr<VideoRetransmission> self(new VideoRetransmission);
    // webrtcbin makes its RTX sender inside its own bins once the transceiver is negotiated.
    connect_weak(pipeline, "deep-element-added", G_CALLBACK(on_element_added), self);
    return self;
}

VideoRetransmission::~VideoRetransmission() {
    stop();
    if (rtx_)
        gst_object_unref(rtx_);
    if (clock_)
        gst_object_unref(clock_);
}

void VideoRetransmission::on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
    auto self = lock_weak<VideoRetransmission>(data);
    if (!self)
        return;
    // The sender may come inside a bin that was filled before it was added.
    GstElement* rtx = nullptr;
    if (GST_IS_BIN(element)) {
        GstIterator* it =
            gst_bin_iterate_all_by_element_factory_name(GST_BIN(element), "rtprtxsend");
        GValue item = G_VALUE_INIT;
        if (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            rtx = GST_ELEMENT(g_value_dup_object(&item));
            g_value_unset(&item);
        }
        gst_iterator_free(it);
    } else if (GstElementFactory* factory = gst_element_get_factory(element);
               factory && std::string_view(GST_OBJECT_NAME(factory)) == "rtprtxsend") {
        rtx = GST_ELEMENT(gst_object_ref(element));
    }
    if (!rtx)
        return;
    g_object_set(rtx, "max-size-packets", 0u, "max-size-time",
                 static_cast<guint>(kRetransmissionHistory.count()), nullptr);
    std::lock_guard lock(self->m_);
    if (self->rtx_)
        gst_object_unref(self->rtx_);
    self->rtx_ = rtx;
}

void VideoRetransmission::follow(GstElement* payloader, guint ssrc) {
    {
        std::lock_guard lock(m_);
        ssrc_ = ssrc;
        if (!clock_)
            clock_ = gst_system_clock_obtain();
    }
    GstPad* src = gst_element_get_static_pad(payloader, "src");
    gst_pad_add_probe(
        src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        on_packets, new std::weak_ptr<VideoRetransmission>(weak_from_this()),
        [](gpointer d) { delete static_cast<std::weak_ptr<VideoRetransmission>*>(d); });
    gst_object_unref(src);
}

GstPadProbeReturn VideoRetransmission::on_packets(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto self = lock_weak<VideoRetransmission>(data);
    if (!self)
        return GST_PAD_PROBE_OK;
    std::optional<std::pair<bool, guint16>> last;
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        last = marker_and_seq(GST_PAD_PROBE_INFO_BUFFER(info));
    } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
        const guint n = gst_buffer_list_length(list);
        if (n > 0)
            last = marker_and_seq(gst_buffer_list_get(list, n - 1));
    }
    if (last)
        self->sent(last->first, last->second);
    return GST_PAD_PROBE_OK;
}

void VideoRetransmission::sent(bool marker, guint16 seq) {
    std::lock_guard lock(m_);
    if (pending_) {
        gst_clock_id_unschedule(pending_);
        gst_clock_id_unref(pending_);
        pending_ = nullptr;
    }
    tail_.reset();
    if (!marker || stopped_ || !clock_)
        return;
    tail_ = seq;
    tail_at_ = gst_clock_get_time(clock_);
    schedule(0);
}

void VideoRetransmission::schedule(std::size_t resend) {
    if (resend >= kTailResends.size())
        return;
    const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(kTailResends[resend]);
    GstClockID id =
        gst_clock_new_single_shot_id(clock_, tail_at_ + static_cast<GstClockTime>(delay.count()));
    next_resend_ = resend + 1;
    pending_ = id;
    gst_clock_id_wait_async(
        id, on_quiet, new std::weak_ptr<VideoRetransmission>(weak_from_this()),
        [](gpointer d) { delete static_cast<std::weak_ptr<VideoRetransmission>*>(d); });
}

gboolean VideoRetransmission::on_quiet(GstClock*, GstClockTime, GstClockID id, gpointer data) {
    if (auto self = lock_weak<VideoRetransmission>(data))
        self->resend(id);
    return TRUE;
}

void VideoRetransmission::resend(GstClockID id) {
    GstElement* rtx = nullptr;
    GstEvent* request = nullptr;
    {
        std::lock_guard lock(m_);
        // A packet went out meanwhile (or the session stopped): that resend was called off.
        if (id != pending_)
            return;
        gst_clock_id_unref(pending_);
        pending_ = nullptr;
        if (!tail_ || !rtx_ || stopped_)
            return;
        rtx = GST_ELEMENT(gst_object_ref(rtx_));
        request = retransmission_request(*tail_, ssrc_);
        ++tail_resends_;
        schedule(next_resend_);
    }
    GstPad* src = gst_element_get_static_pad(rtx, "src");
    if (src) {
        gst_pad_send_event(src, request);
        gst_object_unref(src);
    } else {
        gst_event_unref(request);
    }
    gst_object_unref(rtx);
}

void VideoRetransmission::stop() {
    std::lock_guard lock(m_);
    stopped_ = true;
    tail_.reset();
    if (pending_) {
        gst_clock_id_unschedule(pending_);
        gst_clock_id_unref(pending_);
        pending_ = nullptr;
    }
}

VideoRetransmission::Counts VideoRetransmission::counts() {
    Counts out;
    std::lock_guard lock(m_);
    out.tail_resends = tail_resends_;
    if (rtx_) {
        guint requests = 0, packets = 0;
        g_object_get(rtx_, "num-rtx-requests", &requests, "num-rtx-packets", &packets, nullptr);
        out.requests = requests;
        out.packets = packets;
    }
    return out;
}

} // namespace tarno::transport
