// Text messages with their length. webrtcbin copies a text message with g_strndup and emits a
// C string, so a message with a NUL in it would arrive cut at the NUL. The decoder's buffers
// still have the length: each text buffer is copied here, on the decoder's thread, before
// webrtcbin queues the string, and the channel's handler takes it back in the same order.
#include "transport/peer_gst.hpp"

#include <gst/sctp/sctpreceivemeta.h>

#include <cstdio>
#include <cstring>

namespace tarno::transport {

namespace {

using Payloads = std::shared_ptr<TextPayloads>;

// RFC 8831: WebRTC String and its deprecated partial form.
constexpr guint32 kPpidString = 51;
constexpr guint32 kPpidStringPartial = 54;

struct StreamProbe {
    Payloads payloads;
    int stream;
};

GstPadProbeReturn on_decoded(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* probe = static_cast<StreamProbe*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstSctpReceiveMeta* meta = buffer ? gst_sctp_buffer_get_receive_meta(buffer) : nullptr;
    if (!meta || (meta->ppid != kPpidString && meta->ppid != kPpidStringPartial))
        return GST_PAD_PROBE_OK;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return GST_PAD_PROBE_OK;
    probe->payloads->push(probe->stream, std::vector<std::uint8_t>(map.data, map.data + map.size));
    gst_buffer_unmap(buffer, &map);
    return GST_PAD_PROBE_OK;
}

// The decoder names its pads after the SCTP stream: "src_%u".
void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
    unsigned stream = 0;
    const gchar* name = GST_PAD_NAME(pad);
    if (!name || std::sscanf(name, "src_%u", &stream) != 1)
        return;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_decoded,
                      new StreamProbe{*static_cast<Payloads*>(data), static_cast<int>(stream)},
                      [](gpointer d) { delete static_cast<StreamProbe*>(d); });
}

void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory || std::string_view(GST_OBJECT_NAME(factory)) != "sctpdec")
        return;
    g_signal_connect_data(
        element, "pad-added", G_CALLBACK(on_pad_added), new Payloads(*static_cast<Payloads*>(data)),
        [](gpointer d, GClosure*) { delete static_cast<Payloads*>(d); }, GConnectFlags(0));
}

} // namespace

void TextPayloads::push(int stream, std::vector<std::uint8_t> payload) {
    std::lock_guard lock(m_);
    if (!ignored_.count(stream))
        queued_[stream].push_back(std::move(payload));
}

void TextPayloads::ignore(int stream) {
    std::lock_guard lock(m_);
    ignored_[stream] = true;
    queued_.erase(stream);
}

std::vector<std::uint8_t> TextPayloads::take(int stream, std::string_view text) {
    // The same message: the string is the payload up to its first NUL.
    auto same = [&](const std::vector<std::uint8_t>& p) {
        return p.size() >= text.size() && std::memcmp(p.data(), text.data(), text.size()) == 0 &&
               (p.size() == text.size() || p[text.size()] == 0);
    };
    std::lock_guard lock(m_);
    auto it = queued_.find(stream);
    // A payload that webrtcbin never handed on (it failed to copy it) is skipped.
    while (it != queued_.end() && !it->second.empty()) {
        auto payload = std::move(it->second.front());
        it->second.pop_front();
        if (same(payload))
            return payload;
    }
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

void capture_text_payloads(GstElement* pipeline, Payloads payloads) {
    g_signal_connect_data(
        pipeline, "deep-element-added", G_CALLBACK(on_element_added),
        new Payloads(std::move(payloads)),
        [](gpointer d, GClosure*) { delete static_cast<Payloads*>(d); }, GConnectFlags(0));
}

} // namespace tarno::transport
