#pragma once
// The two steps between a fresh signaling connection and the first offer: registering the
// host by signing the server's challenge, and building the ICE server list.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "protocol/types.hpp"
#include "transport/signaling_client.hpp"

namespace tarno::transport {

struct IceServer {
    std::vector<std::string> urls;
    std::string username;   // empty for STUN
    std::string credential; // empty for STUN; never logged
    friend bool operator==(const IceServer&, const IceServer&) = default;
};

// The public STUN server, always the first ICE server of a session.
inline constexpr std::string_view kDefaultStunUrl = "stun:stun.l.google.com:19302";

// How long the TURN credentials are awaited after the request.
inline constexpr std::chrono::seconds kTurnCredsWait{5};

// What registering needs of the host's identity: its certificate's fingerprint, its public
// key, and the signer of the server's challenge (the 64-byte signature over the nonce's bytes).
struct HostKeys {
    protocol::CertFingerprint fingerprint;
    std::array<std::uint8_t, 32> public_key{};
    std::function<base::Result<std::array<std::uint8_t, 64>>(std::span<const std::uint8_t>)> sign;
};

// Announces the host, signs the challenge and waits, without a time limit, for `registered`
// with the host's own id. Messages that do not fit are logged and dropped.
base::Task<base::Status> register_with_signaling(SignalingClient& client, const HostKeys& keys,
                                                 std::uint32_t host_id);

// The STUN entry, then a TURN entry when the server hands out URLs within kTurnCredsWait.
// Never fails: every problem leaves the STUN entry alone.
base::Task<std::vector<IceServer>> fetch_ice_servers(SignalingClient& client,
                                                     base::Clock& clock = base::steady_clock());

} // namespace tarno::transport
