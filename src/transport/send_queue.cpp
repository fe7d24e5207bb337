#include "transport/send_queue.hpp"

#include <gst/rtp/gstrtpbuffer.h>

#include <string>

namespace tarno::transport {

namespace {

struct QueueState {
    std::shared_ptr<LinkControl> link;
    guint media_ssrc;
};

using State = std::shared_ptr<QueueState>;

void free_state(gpointer data) {
    delete static_cast<State*>(data);
}

std::uint32_t rtp_size(GstBuffer* buffer) {
    return static_cast<std::uint32_t>(gst_buffer_get_size(buffer));
}

// Packets of a list go in one by one, so that each gets a turn of its own: a picture's
// packets often come as one list.
GstPadProbeReturn on_enter(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto& state = **static_cast<State*>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        const guint n = gst_buffer_list_length(list);
        GstFlowReturn flow = GST_FLOW_OK;
        for (guint i = 0; i < n && flow == GST_FLOW_OK; ++i)
            flow = gst_pad_chain(pad, gst_buffer_ref(gst_buffer_list_get(list, i)));
        gst_buffer_list_unref(list);
        GST_PAD_PROBE_INFO_FLOW_RETURN(info) = flow;
        return GST_PAD_PROBE_HANDLED;
    }
    if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info))
        state.link->queued(rtp_size(buffer));
    return GST_PAD_PROBE_OK;
}

bool is_retransmission(GstBuffer* buffer, guint media_ssrc) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
        return false;
    const bool other = gst_rtp_buffer_get_ssrc(&rtp) != media_ssrc;
    gst_rtp_buffer_unmap(&rtp);
    return other;
}

// On the queue's own thread: each packet leaves when the estimate lets it.
GstPadProbeReturn on_leave(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& state = **static_cast<State*>(data);
    if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info))
        state.link->wait_turn(rtp_size(buffer), is_retransmission(buffer, state.media_ssrc));
    return GST_PAD_PROBE_OK;
}

// The RTP session sends the receiver's feedback upstream as it reads it.
GstPadProbeReturn on_upstream(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& state = **static_cast<State*>(data);
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event && GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM) {
        if (auto packets = read_twcc_packets(gst_event_get_structure(event)))
            state.link->on_feedback(*packets, LinkControl::now_us());
    }
    return GST_PAD_PROBE_OK;
}

void add_ghost(GstElement* bin, GstElement* inner, const char* name) {
    GstPad* target = gst_element_get_static_pad(inner, name);
    gst_element_add_pad(bin, gst_ghost_pad_new(name, target));
    gst_object_unref(target);
}

} // namespace

GstRTPHeaderExtension* make_twcc_extension(unsigned id) {
    GstRTPHeaderExtension* ext =
        gst_rtp_header_extension_create_from_uri(std::string(kTwccUri).c_str());
    if (ext)
        gst_rtp_header_extension_set_id(ext, id);
    return ext;
}

std::optional<std::vector<PacketFeedback>> read_twcc_packets(const GstStructure* report) {
    if (!report || !gst_structure_has_name(report, "RTPTWCCPackets"))
        return std::nullopt;
    const GValue* list = gst_structure_get_value(report, "packets");
    if (!list || !G_VALUE_HOLDS(list, G_TYPE_VALUE_ARRAY))
        return std::nullopt;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    auto* array = static_cast<GValueArray*>(g_value_get_boxed(list));
    std::vector<PacketFeedback> out;
    for (guint i = 0; array && i < array->n_values; ++i) {
        const GValue* item = g_value_array_get_nth(array, i);
        if (!GST_VALUE_HOLDS_STRUCTURE(item))
            continue;
        const GstStructure* packet = gst_value_get_structure(item);
        guint64 local = GST_CLOCK_TIME_NONE;
        guint64 remote = GST_CLOCK_TIME_NONE;
        guint size = 0;
        gboolean lost = FALSE;
        gst_structure_get_uint64(packet, "local-ts", &local);
        gst_structure_get_uint64(packet, "remote-ts", &remote);
        gst_structure_get_uint(packet, "size", &size);
        gst_structure_get_boolean(packet, "lost", &lost);
        // A packet the session never sent (or no longer knows) tells nothing of the link.
        if (!GST_CLOCK_TIME_IS_VALID(local))
            continue;
        PacketFeedback feedback{static_cast<std::int64_t>(local / 1000), std::nullopt, size};
        if (!lost && GST_CLOCK_TIME_IS_VALID(remote))
            feedback.received_us = static_cast<std::int64_t>(remote / 1000);
        out.push_back(feedback);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    return out;
}

GstElement* make_send_queue(std::shared_ptr<LinkControl> link, guint media_ssrc) {
    GstElement* bin = gst_bin_new("send-queue");
    GstElement* queue = gst_element_factory_make("queue", nullptr);
    if (!queue) {
        gst_object_unref(bin);
        return nullptr;
    }
    // Unbounded: the video pipeline stops encoding while the queue is long, and a full queue
    // would block the retransmission sender's requests.
    g_object_set(queue, "max-size-buffers", 0u, "max-size-bytes", 0u, "max-size-time", guint64{0},
                 "silent", TRUE, nullptr);
    gst_bin_add(GST_BIN(bin), queue);
    add_ghost(bin, queue, "sink");
    add_ghost(bin, queue, "src");

    auto state = std::make_shared<QueueState>(QueueState{std::move(link), media_ssrc});
    GstPad* sink = gst_element_get_static_pad(queue, "sink");
    gst_pad_add_probe(sink,
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      on_enter, new State(state), free_state);
    gst_object_unref(sink);
    GstPad* src = gst_element_get_static_pad(queue, "src");
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, on_leave, new State(state), free_state);
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream, new State(state),
                      free_state);
    gst_object_unref(src);
    return bin;
}

} // namespace tarno::transport
