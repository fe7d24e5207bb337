#pragma once
// Offers whose bundled sections each carry their own ICE credentials (allowed in an initial
// offer by RFC 8843 and JSEP, and what several WebRTC stacks send) are refused by webrtcbin
// 1.22 ("media N has different ice-ufrag values in bundle"). The answer bundles every section
// on the tagged section's transport anyway, so the members can take its credentials.

#include <string>
#include <string_view>

namespace tarno::transport {

// The offer with every member of its first BUNDLE group on the tagged (first) section's
// a=ice-ufrag and a=ice-pwd; a member whose credentials are changed also loses its own
// a=candidate and a=end-of-candidates lines, which belong to a transport that the answer does
// not use. An offer without a BUNDLE group, or whose members already share the tag's
// credentials, comes back unchanged. Pure text work: nothing else in the offer is read.
std::string bundle_ice_credentials(std::string_view offer);

} // namespace tarno::transport
