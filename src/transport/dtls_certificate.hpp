#pragma once
// The client's DTLS certificate: its DER as webrtcbin saw it, its digests, and the check that
// it is the one the offer named (webrtcbin itself does not check).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "protocol/types.hpp"
#include "transport/offer_sdp.hpp"

typedef struct _GstElement GstElement;

namespace tarno::transport {

// The digest of `der` under an SDP hash name ("sha-256"); none for a name OpenSSL lacks.
std::optional<std::vector<std::uint8_t>> digest(std::string algorithm,
                                                const std::vector<std::uint8_t>& der);

// The DER of the certificate the client presented on the DTLS transport under the data
// channels of `webrtc`; none before that transport is connected.
std::optional<std::vector<std::uint8_t>> remote_certificate_der(GstElement* webrtc);

// The SHA-256 fingerprint of `der` when every fingerprint the offer named matches it.
base::Result<protocol::CertFingerprint>
verified_fingerprint(const std::vector<std::uint8_t>& der,
                     const std::vector<OfferedFingerprint>& offered);

} // namespace tarno::transport
