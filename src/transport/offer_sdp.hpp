#pragma once
// What set-up reads from the client's offer: the H.264 format to send and the certificate
// fingerprints the client's DTLS certificate must match. The offer is client-controlled
// text; these are pure functions over its parsed attributes, so they are tested and fuzzed
// without a peer connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarno::transport {

// An offer's attributes as the SDP parser gives them: "a=key:value" (value empty for a flag).
struct SdpAttribute {
    std::string key;
    std::string value;
};

struct SdpMedia {
    std::string media; // the first word of its m= line: "video", "application"
    std::vector<SdpAttribute> attributes;
};

struct OfferSdp {
    std::vector<SdpAttribute> attributes; // session level
    std::vector<SdpMedia> medias;
};

struct OfferedCodec {
    int payload = 0;
    std::string profile_level_id;
};

// The value of parameter `name` in an a=fmtp value ("102 a=1;packetization-mode=1"); the
// name is matched without regard to case. Empty when absent.
std::string fmtp_param(const std::string& fmtp, const std::string& name);

// The offer's H.264 in packetization mode 1 with a baseline-compatible profile, from its
// first video section: Constrained Baseline first, then payload type 102. None without one.
std::optional<OfferedCodec> offered_h264(const OfferSdp& sdp);

// The id the offer's first video section gives the RTP header extension `uri` (a=extmap), if
// it is one a packet can carry (1 to 14, or 16 to 255) and the offerer receives it (no
// "sendonly" or "inactive" direction).
std::optional<unsigned> offered_video_extension(const OfferSdp& sdp, std::string_view uri);

struct OfferedFingerprint {
    std::string algorithm; // lower case, as in the SDP ("sha-256")
    std::vector<std::uint8_t> digest;
};

// "sha-256 AB:CD:..." as algorithm and digest; none for any other form.
std::optional<OfferedFingerprint> parse_fingerprint(std::string_view value);

// Every a=fingerprint of the offer, session level and per media section, in that order; one
// that does not parse is kept as algorithm "unreadable" with no digest. None parsed: empty.
std::vector<OfferedFingerprint> offered_fingerprints(const OfferSdp& sdp);

} // namespace tarno::transport
