#include "protocol/ctrl_message.hpp"

// GCC 12 with the sanitizers reports moves of the variant's vector members as
// "may be used uninitialized" (a known false positive of -Wmaybe-uninitialized).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <array>

#include "protocol/decode_support.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/tagged.hpp"

namespace tarno::protocol {
namespace {

constexpr std::array<std::string_view, 8> kTags{
    "mouse",          "key",          "scroll",      "select_monitor", "secure_attention",
    "cursor_request", "monitor_list", "cursor_image"};

template <class T, class F> DStatus assign(T& target, DResult<F> r) {
    if (!r.ok())
        return std::move(r).error();
    target = static_cast<T>(std::move(r).value());
    return ok_status();
}

DResult<MonitorInfo> content_monitor(const JsonValue& v) {
    MonitorInfo m;
    TP_CHECK(content_struct(
        v, "struct MonitorInfo", "struct MonitorInfo with 5 elements",
        std::array<std::string_view, 5>{"index", "name", "width", "height", "primary"}, 0,
        [&](std::size_t i, const JsonValue& f) -> DStatus {
            switch (i) {
            case 0:
                return assign(m.index, content_unsigned(f, 0xffffffffu, expecting::kU32));
            case 1:
                return assign(m.name, content_string(f));
            case 2:
                return assign(m.width, content_unsigned(f, 0xffffffffu, expecting::kU32));
            case 3:
                return assign(m.height, content_unsigned(f, 0xffffffffu, expecting::kU32));
            default:
                return assign(m.primary, content_bool(f));
            }
        }));
    return m;
}

DResult<std::vector<MonitorInfo>> content_monitors(const JsonValue& v) {
    if (v.kind != JsonValue::Kind::Array)
        return invalid_type(unexpected(v), expecting::kSequence);
    std::vector<MonitorInfo> out;
    out.reserve(v.array.size());
    for (const auto& e : v.array) {
        TP_TRY(MonitorInfo m, content_monitor(e));
        out.push_back(std::move(m));
    }
    return out;
}

DResult<CtrlMessage> convert(TaggedContent& c) {
    using M = CtrlMessage;
    const JsonValue& rest = c.rest;
    switch (c.variant) {
    case 0: {
        MouseEvent m;
        TP_CHECK(content_struct(rest, "struct MouseEvent", "struct MouseEvent with 4 elements",
                                std::array<std::string_view, 4>{"x", "y", "buttons", "down"}, 0,
                                [&](std::size_t i, const JsonValue& v) -> DStatus {
                                    switch (i) {
                                    case 0:
                                        return assign(m.x, content_f32(v));
                                    case 1:
                                        return assign(m.y, content_f32(v));
                                    case 2:
                                        return assign(m.buttons,
                                                      content_unsigned(v, 0xff, expecting::kU8));
                                    default:
                                        return assign(m.down, content_bool(v));
                                    }
                                }));
        return CtrlMessage{m};
    }
    case 1: {
        KeyEvent m;
        TP_CHECK(content_struct(rest, "struct KeyEvent", "struct KeyEvent with 2 elements",
                                std::array<std::string_view, 2>{"usage", "down"}, 0,
                                [&](std::size_t i, const JsonValue& v) -> DStatus {
                                    if (i == 0)
                                        return assign(m.usage,
                                                      content_unsigned(v, 0xffff, expecting::kU16));
                                    return assign(m.down, content_bool(v));
                                }));
        return CtrlMessage{m};
    }
    case 2: {
        M::Scroll m;
        TP_CHECK(content_struct(rest, "struct variant CtrlMessage::Scroll",
                                "struct variant CtrlMessage::Scroll with 2 elements",
                                std::array<std::string_view, 2>{"dx", "dy"}, 0,
                                [&](std::size_t i, const JsonValue& v) -> DStatus {
                                    return assign(i == 0 ? m.dx : m.dy, content_f32(v));
                                }));
        return CtrlMessage{m};
    }
    case 3: {
        M::SelectMonitor m;
        TP_CHECK(content_struct(rest, "struct variant CtrlMessage::SelectMonitor",
                                "struct variant CtrlMessage::SelectMonitor with 1 element",
                                std::array<std::string_view, 1>{"index"}, 0,
                                [&](std::size_t, const JsonValue& v) -> DStatus {
                                    return assign(
                                        m.index, content_unsigned(v, 0xffffffffu, expecting::kU32));
                                }));
        return CtrlMessage{m};
    }
    case 4:
        TP_CHECK(content_unit_variant(rest));
        return CtrlMessage{M::SecureAttention{}};
    case 5:
        TP_CHECK(content_unit_variant(rest));
        return CtrlMessage{M::CursorRequest{}};
    case 6: {
        M::MonitorList m;
        TP_CHECK(content_struct(rest, "struct variant CtrlMessage::MonitorList",
                                "struct variant CtrlMessage::MonitorList with 1 element",
                                std::array<std::string_view, 1>{"monitors"}, 0,
                                [&](std::size_t, const JsonValue& v) {
                                    return assign(m.monitors, content_monitors(v));
                                }));
        return CtrlMessage{std::move(m)};
    }
    default: {
        M::CursorImage m;
        TP_CHECK(content_struct(rest, "struct variant CtrlMessage::CursorImage",
                                "struct variant CtrlMessage::CursorImage with 2 elements",
                                std::array<std::string_view, 2>{"png", "hotspot"}, 0,
                                [&](std::size_t i, const JsonValue& v) -> DStatus {
                                    if (i == 0)
                                        return assign(m.png, content_byte_list(v));
                                    return assign(m.hotspot, content_u32_pair(v));
                                }));
        return CtrlMessage{std::move(m)};
    }
    }
}

void write_u32_array(std::string& out, const auto& values) {
    out.push_back('[');
    bool first = true;
    for (auto v : values) {
        if (!first)
            out.push_back(',');
        first = false;
        write_u64_value(out, v);
    }
    out.push_back(']');
}

} // namespace

std::string encode_ctrl_message(const CtrlMessage& message) {
    using M = CtrlMessage;
    std::string out;
    begin_object(out);
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, MouseEvent>) {
                write_string_field(out, "type", "mouse");
                write_f32_field(out, "x", m.x);
                write_f32_field(out, "y", m.y);
                write_u64_field(out, "buttons", m.buttons);
                write_bool_field(out, "down", m.down);
            } else if constexpr (std::is_same_v<T, KeyEvent>) {
                write_string_field(out, "type", "key");
                write_u64_field(out, "usage", m.usage);
                write_bool_field(out, "down", m.down);
            } else if constexpr (std::is_same_v<T, M::Scroll>) {
                write_string_field(out, "type", "scroll");
                write_f32_field(out, "dx", m.dx);
                write_f32_field(out, "dy", m.dy);
            } else if constexpr (std::is_same_v<T, M::SelectMonitor>) {
                write_string_field(out, "type", "select_monitor");
                write_u64_field(out, "index", m.index);
            } else if constexpr (std::is_same_v<T, M::SecureAttention>) {
                write_string_field(out, "type", "secure_attention");
            } else if constexpr (std::is_same_v<T, M::CursorRequest>) {
                write_string_field(out, "type", "cursor_request");
            } else if constexpr (std::is_same_v<T, M::MonitorList>) {
                write_string_field(out, "type", "monitor_list");
                write_member_name(out, "monitors");
                out.push_back('[');
                for (std::size_t k = 0; k < m.monitors.size(); ++k) {
                    if (k)
                        out.push_back(',');
                    const MonitorInfo& mon = m.monitors[k];
                    begin_object(out);
                    write_u64_field(out, "index", mon.index);
                    write_string_field(out, "name", mon.name);
                    write_u64_field(out, "width", mon.width);
                    write_u64_field(out, "height", mon.height);
                    write_bool_field(out, "primary", mon.primary);
                    end_object(out);
                }
                out.push_back(']');
            } else {
                write_string_field(out, "type", "cursor_image");
                write_member_name(out, "png");
                write_u32_array(out, m.png);
                write_member_name(out, "hotspot");
                write_u32_array(out, m.hotspot);
            }
        },
        message.value);
    end_object(out);
    return out;
}

base::Result<CtrlMessage> decode_ctrl_message(std::string_view payload) {
    return to_public(decode_internally_tagged<CtrlMessage>(
        payload, "internally tagged enum CtrlMessage", kTags, convert));
}

} // namespace tarno::protocol
