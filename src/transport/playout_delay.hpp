#pragma once
// The playout-delay RTP header extension with its smallest and largest delay both zero: it
// tells the receiver to show every frame as soon as it is decoded instead of scheduling it
// through its smoothing renderer. A screen that changes after a pause otherwise sends one
// lone frame, which such a renderer may hold for a quarter of a second. Only the transport's
// own sources include this.

#define GST_USE_UNSTABLE_API
#include <gst/rtp/gstrtphdrext.h>

#include <string_view>

namespace tarno::transport {

inline constexpr std::string_view kPlayoutDelayUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// A new extension (floating reference) that writes itself with the given id into every packet.
GstRTPHeaderExtension* make_playout_delay_extension(unsigned id);

} // namespace tarno::transport
