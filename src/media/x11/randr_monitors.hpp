#pragma once
// The monitors of one X connection, read through RandR.

#include "media/monitors.hpp"
#include "media/x11/connection.hpp"

namespace tarno::media::x11 {

// RandR 1.5 monitors in the server's order; a single monitor covering the root
// window when the server lacks RandR 1.5. Errors are bare reasons (no phrase).
base::Result<std::vector<RawMonitor>> query_raw_monitors(const Connection& conn);

// query_raw_monitors with our numbering and naming rules.
base::Result<std::vector<Monitor>> query_monitors(const Connection& conn);

} // namespace tarno::media::x11
