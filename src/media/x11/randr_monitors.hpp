#pragma once
// The monitors of one X connection, read through RandR.

#include "media/monitors.hpp"
#include "media/x11/connection.hpp"

#include <chrono>

#include <xcb/randr.h>

namespace tarno::media::x11 {

// One RandR monitor with what identifies it on the server: its name atom stays the same
// while the monitor exists, whatever happens to the numbering of the others.
struct RandrMonitor {
    RawMonitor raw;
    xcb_atom_t name = XCB_ATOM_NONE;      // none for the whole-root stand-in
    xcb_randr_output_t output = XCB_NONE; // its first output, if any
};

// The monitors in the server's order, as query_raw_monitors describes them.
base::Result<std::vector<RandrMonitor>> query_randr_monitors(const Connection& conn);

// The time between two refreshes of the output's current mode; none when the server
// does not know it (no output, no mode, no timings).
std::optional<std::chrono::nanoseconds> refresh_interval(const Connection& conn,
                                                         xcb_randr_output_t output);

// RandR 1.5 monitors in the server's order; a single monitor covering the root
// window when the server lacks RandR 1.5. Errors are bare reasons (no phrase).
base::Result<std::vector<RawMonitor>> query_raw_monitors(const Connection& conn);

// query_raw_monitors with our numbering and naming rules.
base::Result<std::vector<Monitor>> query_monitors(const Connection& conn);

} // namespace tarno::media::x11
