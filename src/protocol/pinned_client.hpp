#pragma once
// The trust-store record and its JSON form; every read error carries its position.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocol/types.hpp"

namespace tarno::protocol {

struct PinnedClient {
    CertFingerprint fingerprint;
    std::string device_name;
    Permissions permissions;
    std::uint64_t first_seen_unix = 0; // Unix seconds
    std::uint64_t last_seen_unix = 0;
    bool revoked = false;
    friend bool operator==(const PinnedClient&, const PinnedClient&) = default;
};

// {"fingerprint":F,"device_name":S,"permissions":{…},"first_seen_unix":U,
//  "last_seen_unix":U,"revoked":B}
std::string encode_pinned_client(const PinnedClient& record);
// Expecting texts "struct PinnedClient" / "struct PinnedClient with 6
// elements"; unknown members skipped; a seventh array element is "trailing
// characters".
base::Result<PinnedClient> decode_pinned_client(std::string_view json);

} // namespace tarno::protocol
