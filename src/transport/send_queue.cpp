#include "transport/send_queue.hpp"

#include <gst/rtp/gstrtpbuffer.h>

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarno::transport {

namespace {

// The probe's packets are retransmissions of recent media packets, which the receiver already
// has: the retransmission sender makes them when asked upstream, as for a lost packet. An
// asked-for packet is told from a real retransmission of the same packet by the count asked.
constexpr std::size_t kProbeSources = 64; // the sender keeps more than this many
struct ProbeLedger {
    std::mutex m;
    std::deque<guint16> recent; // media sequence numbers that left, newest last
    std::size_t next = 0;
    std::unordered_map<guint16, std::uint32_t> asked;  // not yet in the queue
    std::unordered_map<guint16, std::uint32_t> queued; // in the queue

    static bool take(std::unordered_map<guint16, std::uint32_t>& counts, guint16 seq) {
        auto it = counts.find(seq);
        if (it == counts.end())
            return false;
        if (--it->second == 0)
            counts.erase(it);
        return true;
    }
};

struct QueueState {
    std::shared_ptr<LinkControl> link;
    guint media_ssrc;
    GstPad* upstream; // the queue's sink pad, whose peer is the retransmission sender
    ProbeLedger probes;
};

using State = std::shared_ptr<QueueState>;

void free_state(gpointer data) {
    delete static_cast<State*>(data);
}

std::uint32_t rtp_size(GstBuffer* buffer) {
    return static_cast<std::uint32_t>(gst_buffer_get_size(buffer));
}

struct Packet {
    bool media;
    guint16 seq; // of a media packet, or the one a retransmission carries
};

std::optional<Packet> read_packet(GstBuffer* buffer, guint media_ssrc) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
        return std::nullopt;
    std::optional<Packet> out;
    if (gst_rtp_buffer_get_ssrc(&rtp) == media_ssrc) {
        out = Packet{true, gst_rtp_buffer_get_seq(&rtp)};
    } else if (gst_rtp_buffer_get_payload_len(&rtp) >= 2) {
        const auto* payload = static_cast<const guint8*>(gst_rtp_buffer_get_payload(&rtp));
        out = Packet{false, static_cast<guint16>(payload[0] << 8 | payload[1])};
    } else {
        out = Packet{false, 0};
    }
    gst_rtp_buffer_unmap(&rtp);
    return out;
}

// Asks the retransmission sender for as many probe packets as the probe wants now.
void ask_for_probes(QueueState& state) {
    const auto wanted = state.link->probe_packets_wanted();
    if (!wanted) {
        std::lock_guard lock(state.probes.m);
        state.probes.asked.clear(); // asks the sender never answered
        return;
    }
    const std::uint32_t n = *wanted;
    if (n == 0)
        return;
    std::vector<guint16> seqs;
    {
        std::lock_guard lock(state.probes.m);
        auto& p = state.probes;
        if (p.recent.empty())
            return;
        for (std::uint32_t i = 0; i < n; ++i) {
            const guint16 seq = p.recent[p.next++ % p.recent.size()];
            ++p.asked[seq];
            seqs.push_back(seq);
        }
    }
    for (guint16 seq : seqs) {
        GstStructure* s =
            gst_structure_new("GstRTPRetransmissionRequest", "seqnum", G_TYPE_UINT, guint{seq},
                              "ssrc", G_TYPE_UINT, state.media_ssrc, nullptr);
        gst_pad_push_event(state.upstream, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
    }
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
    if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
        auto kind = PacketKind::Media;
        if (auto packet = read_packet(buffer, state.media_ssrc); packet && !packet->media) {
            std::lock_guard lock(state.probes.m);
            kind = PacketKind::Retransmission;
            if (ProbeLedger::take(state.probes.asked, packet->seq)) {
                ++state.probes.queued[packet->seq];
                kind = PacketKind::Probe;
            }
        }
        state.link->queued(rtp_size(buffer), kind);
    }
    return GST_PAD_PROBE_OK;
}

// On the queue's own thread: each packet leaves when the estimate lets it, and a probe packet
// whose probe is over is dropped.
GstPadProbeReturn on_leave(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& state = **static_cast<State*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer)
        return GST_PAD_PROBE_OK;
    auto kind = PacketKind::Media;
    if (auto packet = read_packet(buffer, state.media_ssrc)) {
        std::lock_guard lock(state.probes.m);
        auto& p = state.probes;
        if (packet->media) {
            p.recent.push_back(packet->seq);
            if (p.recent.size() > kProbeSources)
                p.recent.pop_front();
        } else {
            kind = ProbeLedger::take(p.queued, packet->seq) ? PacketKind::Probe
                                                            : PacketKind::Retransmission;
        }
    }
    const bool goes = state.link->wait_turn(rtp_size(buffer), kind);
    ask_for_probes(state);
    return goes ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

// The RTP session sends the receiver's feedback upstream as it reads it.
GstPadProbeReturn on_upstream(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& state = **static_cast<State*>(data);
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event && GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM) {
        if (auto packets = read_twcc_packets(gst_event_get_structure(event))) {
            state.link->on_feedback(*packets, LinkControl::now_us());
            // A probe starts, or goes on after a pause, with a report.
            ask_for_probes(state);
        }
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

    GstPad* sink = gst_element_get_static_pad(queue, "sink");
    auto state = std::make_shared<QueueState>();
    state->link = std::move(link);
    state->media_ssrc = media_ssrc;
    state->upstream = sink; // lives as long as the queue, whose pads hold the state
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
