#pragma once
// The send queue between webrtcbin's retransmission sender and its RTP session: every packet
// of the video, retransmissions included, waits here for its turn at the link's estimate
// (LinkControl), so that one large picture does not overflow a router's queue. The receiver's
// transport-wide feedback passes it on the way upstream and feeds the estimate. Only the
// transport's own sources include this.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/rtp/gstrtphdrext.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "transport/link_control.hpp"

namespace tarno::transport {

inline constexpr std::string_view kTwccUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// The transport-wide sequence number extension for the payloader (floating reference): the
// RTP session numbers every packet in it and reads the receiver's feedback on them.
GstRTPHeaderExtension* make_twcc_extension(unsigned id);

// The packets of one "RTPTWCCPackets" report of the RTP session, in its order; none for any
// other structure. Times in microseconds.
std::optional<std::vector<PacketFeedback>> read_twcc_packets(const GstStructure* report);

// A bin with static "sink" and "src" pads, as webrtcbin takes an aux sender, that paces what
// passes it through `link`; packets of another SSRC than `media_ssrc` count as retransmissions.
GstElement* make_send_queue(std::shared_ptr<LinkControl> link, guint media_ssrc);

} // namespace tarno::transport
