#pragma once
// The desktop start's own steps before any window exists: data directory, identity,
// trust store, the start-up log event, the first session password, HostState.

#include "base/error.hpp"
#include "core/host_state.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tarno::core {

// The built-in signaling endpoint, used when TARNO_SIGNALING is unset; its host name is this
// build's setting (the STUN default lives beside the ICE code in transport).
inline constexpr std::string_view kDefaultSignalingUrl = "wss://signal.tarno.example/ws";

base::Result<std::shared_ptr<HostState>> build_host_state();

// TARNO_SIGNALING unchanged when set and valid UTF-8 (even empty), else the default.
std::string signaling_url();
std::string signaling_url_from_value(const std::optional<std::string>& value);

} // namespace tarno::core
