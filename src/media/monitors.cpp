#include "media/monitors.hpp"

#include <fmt/format.h>

namespace tarno::media {

namespace {

bool contains_origin(const MonitorRect& r) {
    const std::int64_t right = std::int64_t{r.left} + r.width;
    const std::int64_t bottom = std::int64_t{r.top} + r.height;
    return r.left <= 0 && 0 < right && r.top <= 0 && 0 < bottom;
}

} // namespace

std::vector<Monitor> monitors_from_raw(std::span<const RawMonitor> raw) {
    std::vector<Monitor> out;
    out.reserve(raw.size());
    bool primary_taken = false;
    for (const RawMonitor& r : raw) {
        Monitor m;
        m.info.index = static_cast<std::uint32_t>(out.size() + 1);
        if (r.edid_name)
            m.info.name = *r.edid_name;
        else if (!r.output_name.empty())
            m.info.name = r.output_name;
        else
            m.info.name = fmt::format("Monitor {}", m.info.index);
        m.info.width = static_cast<std::uint32_t>(std::max(r.rect.width, 0));
        m.info.height = static_cast<std::uint32_t>(std::max(r.rect.height, 0));
        m.info.primary = !primary_taken && contains_origin(r.rect);
        primary_taken = primary_taken || m.info.primary;
        m.rect = r.rect;
        out.push_back(std::move(m));
    }
    return out;
}

std::optional<std::string> edid_monitor_name(std::span<const std::uint8_t> edid) {
    static constexpr std::uint8_t kHeader[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    if (edid.size() < 128 || !std::equal(std::begin(kHeader), std::end(kHeader), edid.begin()))
        return std::nullopt;
    // Four 18-byte descriptors; a display descriptor starts with three zero bytes,
    // then its tag (0xFC: display name), then 13 bytes of text ended by a line feed.
    for (std::size_t off = 54; off + 18 <= 126; off += 18) {
        const auto d = edid.subspan(off, 18);
        if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 0xfc)
            continue;
        std::string name;
        for (std::size_t i = 5; i < 18 && d[i] != 0x0a; ++i) {
            if (d[i] < 0x20 || d[i] > 0x7e)
                return std::nullopt;
            name.push_back(static_cast<char>(d[i]));
        }
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        return name;
    }
    return std::nullopt;
}

const MonitorInfo* primary_or_first(std::span<const MonitorInfo> monitors) {
    for (const MonitorInfo& m : monitors)
        if (m.primary)
            return &m;
    return monitors.empty() ? nullptr : &monitors.front();
}

const Monitor* primary_or_first(std::span<const Monitor> monitors) {
    for (const Monitor& m : monitors)
        if (m.info.primary)
            return &m;
    return monitors.empty() ? nullptr : &monitors.front();
}

const Monitor* find_monitor(std::span<const Monitor> monitors, std::uint32_t index) {
    for (const Monitor& m : monitors)
        if (m.info.index == index)
            return &m;
    return nullptr;
}

} // namespace tarno::media
