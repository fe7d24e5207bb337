// What comes in from the network, counted where webrtcbin's ICE sources hand it on.
#include "transport/peer_gst.hpp"

#include <string_view>

namespace tarno::transport {

namespace {

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

GstPadProbeReturn on_incoming(GstPad*, GstPadProbeInfo*, gpointer data) {
    static_cast<Counter*>(data)->get()->fetch_add(1, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

// webrtcbin makes its transports (and their nicesrc) inside its own bins, when the remote
// description is applied.
void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory || std::string_view(GST_OBJECT_NAME(factory)) != "nicesrc")
        return;
    GstPad* src = gst_element_get_static_pad(element, "src");
    if (!src)
        return;
    gst_pad_add_probe(src,
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      on_incoming, new Counter(*static_cast<Counter*>(data)),
                      [](gpointer d) { delete static_cast<Counter*>(d); });
    gst_object_unref(src);
}

} // namespace

void count_received_packets(GstElement* pipeline, Counter received) {
    g_signal_connect_data(
        pipeline, "deep-element-added", G_CALLBACK(on_element_added),
        new Counter(std::move(received)),
        [](gpointer d, GClosure*) { delete static_cast<Counter*>(d); }, GConnectFlags(0));
}

} // namespace tarno::transport
