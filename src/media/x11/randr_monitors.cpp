#include "media/x11/randr_monitors.hpp"

#include <fmt/format.h>
#include <xcb/randr.h>

namespace tarno::media::x11 {

namespace {

bool has_randr_monitors(const Connection& conn) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn.get(), &xcb_randr_id);
    if (ext == nullptr || !ext->present)
        return false;
    auto version = take_reply(xcb_randr_query_version_reply(
        conn.get(), xcb_randr_query_version(conn.get(), 1, 5), nullptr));
    return version && (version->major_version > 1 ||
                       (version->major_version == 1 && version->minor_version >= 5));
}

std::string atom_name(const Connection& conn, xcb_atom_t atom) {
    auto reply = take_reply(
        xcb_get_atom_name_reply(conn.get(), xcb_get_atom_name(conn.get(), atom), nullptr));
    if (!reply)
        return {};
    return std::string(xcb_get_atom_name_name(reply.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

xcb_atom_t edid_atom(const Connection& conn) {
    static constexpr std::string_view kName = "EDID";
    auto reply = take_reply(xcb_intern_atom_reply(
        conn.get(), xcb_intern_atom(conn.get(), 1, kName.size(), kName.data()), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::string output_name(const Connection& conn, xcb_randr_output_t output) {
    auto info = take_reply(xcb_randr_get_output_info_reply(
        conn.get(), xcb_randr_get_output_info(conn.get(), output, XCB_CURRENT_TIME), nullptr));
    if (!info)
        return {};
    const auto* name = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get()));
    return std::string(name,
                       static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.get())));
}

std::optional<std::string> output_edid_name(const Connection& conn, xcb_randr_output_t output,
                                            xcb_atom_t edid) {
    if (edid == XCB_ATOM_NONE)
        return std::nullopt;
    // 128 bytes = 32 units of 4 bytes: the EDID base block holds the display name.
    auto prop = take_reply(xcb_randr_get_output_property_reply(
        conn.get(),
        xcb_randr_get_output_property(conn.get(), output, edid, XCB_ATOM_ANY, 0, 32, 0, 0),
        nullptr));
    if (!prop || prop->format != 8)
        return std::nullopt;
    const int len = xcb_randr_get_output_property_data_length(prop.get());
    return edid_monitor_name(std::span<const std::uint8_t>(
        xcb_randr_get_output_property_data(prop.get()), static_cast<std::size_t>(len)));
}

} // namespace

base::Result<std::vector<RandrMonitor>> query_randr_monitors(const Connection& conn) {
    std::vector<RandrMonitor> out;
    if (!has_randr_monitors(conn)) {
        const xcb_screen_t* s = conn.screen();
        out.push_back(
            {RawMonitor{std::nullopt, "", {0, 0, s->width_in_pixels, s->height_in_pixels}}});
        return out;
    }
    xcb_generic_error_t* err = nullptr;
    auto reply = take_reply(xcb_randr_get_monitors_reply(
        conn.get(), xcb_randr_get_monitors(conn.get(), conn.root(), 1), &err));
    if (!reply) {
        const int code = err != nullptr ? err->error_code : 0;
        std::free(err);
        return base::Error(fmt::format("RandR monitor query failed (X error {})", code));
    }
    const xcb_atom_t edid = edid_atom(conn);
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        RandrMonitor found;
        found.name = m->name;
        RawMonitor& raw = found.raw;
        raw.rect = {m->x, m->y, m->width, m->height};
        if (xcb_randr_monitor_info_outputs_length(m) > 0) {
            found.output = xcb_randr_monitor_info_outputs(m)[0];
            raw.edid_name = output_edid_name(conn, found.output, edid);
            raw.output_name = output_name(conn, found.output);
        }
        // A monitor made by hand (xrandr --setmonitor) may have no output.
        if (raw.output_name.empty())
            raw.output_name = atom_name(conn, m->name);
        out.push_back(std::move(found));
    }
    return out;
}

base::Result<std::vector<RawMonitor>> query_raw_monitors(const Connection& conn) {
    TARNO_TRY(auto found, query_randr_monitors(conn));
    std::vector<RawMonitor> out;
    out.reserve(found.size());
    for (auto& f : found)
        out.push_back(std::move(f.raw));
    return out;
}

std::optional<std::chrono::nanoseconds> refresh_interval(const Connection& conn,
                                                         xcb_randr_output_t output) {
    if (output == XCB_NONE)
        return std::nullopt;
    auto info = take_reply(xcb_randr_get_output_info_reply(
        conn.get(), xcb_randr_get_output_info(conn.get(), output, XCB_CURRENT_TIME), nullptr));
    if (!info || info->crtc == XCB_NONE)
        return std::nullopt;
    auto crtc = take_reply(xcb_randr_get_crtc_info_reply(
        conn.get(), xcb_randr_get_crtc_info(conn.get(), info->crtc, XCB_CURRENT_TIME), nullptr));
    if (!crtc || crtc->mode == XCB_NONE)
        return std::nullopt;
    auto resources = take_reply(xcb_randr_get_screen_resources_current_reply(
        conn.get(), xcb_randr_get_screen_resources_current(conn.get(), conn.root()), nullptr));
    if (!resources)
        return std::nullopt;
    const xcb_randr_mode_info_t* modes =
        xcb_randr_get_screen_resources_current_modes(resources.get());
    const int count = xcb_randr_get_screen_resources_current_modes_length(resources.get());
    for (int i = 0; i < count; ++i) {
        const xcb_randr_mode_info_t& mode = modes[i];
        if (mode.id != crtc->mode)
            continue;
        // One refresh is htotal x vtotal pixel clocks (Xvfb's modes have no timings).
        const std::uint64_t clocks = std::uint64_t{mode.htotal} * mode.vtotal;
        if (mode.dot_clock == 0 || clocks == 0)
            return std::nullopt;
        return std::chrono::nanoseconds(clocks * 1'000'000'000u / mode.dot_clock);
    }
    return std::nullopt;
}

base::Result<std::vector<Monitor>> query_monitors(const Connection& conn) {
    TARNO_TRY(auto raw, query_raw_monitors(conn));
    return monitors_from_raw(raw);
}

} // namespace tarno::media::x11
