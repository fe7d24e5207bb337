#pragma once
// The desktop start's own steps before any window exists: data directory, identity,
// trust store, the start-up log event, the first session password, HostState.

#include "base/error.hpp"
#include "core/host_state.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tarno::core {

// The built-in endpoints; their host names are this build's settings.
// The signaling endpoint, used when TARNO_SIGNALING is unset.
inline constexpr std::string_view kDefaultSignalingUrl = "wss://signal.tarno.example/ws";
// The public STUN server, always the first ICE server of a session.
inline constexpr std::string_view kDefaultStunUrl = "stun:stun.l.google.com:19302";

base::Result<std::shared_ptr<HostState>> build_host_state();

// TARNO_SIGNALING unchanged when set and valid UTF-8 (even empty), else the default.
std::string signaling_url();
std::string signaling_url_from_value(const std::optional<std::string>& value);

} // namespace tarno::core
