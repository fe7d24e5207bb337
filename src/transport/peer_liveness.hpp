#pragma once
// Whether the peer is still there. A client whose browser died, or whose page went, leaves the
// connection looking connected: nothing fails, the peer just falls silent. A live browser is
// never silent for long (an empty RTCP report about every second, SCTP heartbeats every 30 s),
// so a session that hears nothing from its peer for kPeerSilenceLimit ends as a lost peer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.hpp"
#include "base/task.hpp"

namespace tarno::transport {

inline constexpr std::chrono::seconds kPeerSilenceLimit{30};

// Returns once `received` (a count of packets from the peer) has not moved for `limit`,
// looking at it every tenth of the limit. Never returns while the count keeps moving.
base::Task<void> until_silent(base::Clock& clock, std::chrono::milliseconds limit,
                              std::function<std::uint64_t()> received);

// The lost-peer reason for a silence of `limit`: "nothing received from the peer for 30 s".
std::string silence_reason(std::chrono::milliseconds limit);

} // namespace tarno::transport
