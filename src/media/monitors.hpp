#pragma once
// The monitors of the desktop: what is listed to clients, and where each monitor lies
// on the desktop. Monitors are numbered from 1 in the order the display server lists
// them; the same number selects the monitor for capture and input.

#include "base/error.hpp"
#include "protocol/ctrl_message.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarno::media {

// What clients are told of a monitor: the wire type itself.
using MonitorInfo = protocol::MonitorInfo;

// A rectangle in desktop pixels (the X root window's coordinates).
struct MonitorRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    friend bool operator==(const MonitorRect&, const MonitorRect&) = default;
};

struct Monitor {
    MonitorInfo info;
    MonitorRect rect;

    friend bool operator==(const Monitor&, const Monitor&) = default;
};

// One monitor as the display server describes it, before our naming rules.
struct RawMonitor {
    std::optional<std::string> edid_name; // the EDID's display-name descriptor, when present
    std::string output_name;              // the output's (or the monitor's) name; may be empty
    MonitorRect rect;
};

// Numbers, names and the primary flag: numbers count from 1 in the given order; the
// name is the EDID name, else the output name, else "Monitor N"; the primary monitor
// is the first one that contains the desktop point (0, 0).
std::vector<Monitor> monitors_from_raw(std::span<const RawMonitor> raw);

// The display-name text of a 128-byte EDID base block; none when the block has no
// such descriptor or its text is not printable ASCII.
std::optional<std::string> edid_monitor_name(std::span<const std::uint8_t> edid);

// The platform's listing, on a connection of the calling thread. Fails with
// "enumerate monitors: {}" when the display server cannot be asked.
base::Result<std::vector<Monitor>> list_monitors();

// The primary monitor, else the first; none for an empty list.
const MonitorInfo* primary_or_first(std::span<const MonitorInfo> monitors);
const Monitor* primary_or_first(std::span<const Monitor> monitors);

// The listed monitor with this number, if any.
const Monitor* find_monitor(std::span<const Monitor> monitors, std::uint32_t index);

} // namespace tarno::media
