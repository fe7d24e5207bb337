#include "transport/playout_delay.hpp"

#include <cstring>
#include <string>

namespace tarno::transport {

namespace {

// Three bytes: a 12-bit minimum and a 12-bit maximum delay in units of 10 ms, here both 0.
constexpr gsize kPayloadSize = 3;

struct ZeroPlayoutDelay {
    GstRTPHeaderExtension parent;
};
struct ZeroPlayoutDelayClass {
    GstRTPHeaderExtensionClass parent_class;
};

G_DEFINE_TYPE(ZeroPlayoutDelay, zero_playout_delay, GST_TYPE_RTP_HEADER_EXTENSION)

GstRTPHeaderExtensionFlags supported_flags(GstRTPHeaderExtension*) {
    return GstRTPHeaderExtensionFlags(GST_RTP_HEADER_EXTENSION_ONE_BYTE |
                                      GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

gsize max_size(GstRTPHeaderExtension*, const GstBuffer*) {
    return kPayloadSize;
}

gssize write_delay(GstRTPHeaderExtension*, const GstBuffer*, GstRTPHeaderExtensionFlags, GstBuffer*,
                   guint8* data, gsize size) {
    if (size < kPayloadSize)
        return -1;
    std::memset(data, 0, kPayloadSize);
    return kPayloadSize;
}

gboolean read_delay(GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8*, gsize,
                    GstBuffer*) {
    return TRUE; // only ever sent
}

void zero_playout_delay_class_init(ZeroPlayoutDelayClass* klass) {
    auto* ext = GST_RTP_HEADER_EXTENSION_CLASS(klass);
    ext->get_supported_flags = supported_flags;
    ext->get_max_size = max_size;
    ext->write = write_delay;
    ext->read = read_delay;
    gst_element_class_set_static_metadata(
        GST_ELEMENT_CLASS(klass), "Zero playout delay", "Network/Extension/RTPHeader",
        "Asks the receiver to show frames without delay", "Tarno Host");
    gst_rtp_header_extension_class_set_uri(ext, std::string(kPlayoutDelayUri).c_str());
}

void zero_playout_delay_init(ZeroPlayoutDelay*) {}

} // namespace

GstRTPHeaderExtension* make_playout_delay_extension(unsigned id) {
    auto* ext = GST_RTP_HEADER_EXTENSION(g_object_new(zero_playout_delay_get_type(), nullptr));
    gst_rtp_header_extension_set_id(ext, id);
    return ext;
}

} // namespace tarno::transport
