#include "protocol/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "protocol/base64.hpp"
#include "protocol/number_text.hpp"
#include "protocol/types.hpp"

namespace tarno::protocol {

void begin_object(std::string& out) {
    out.push_back('{');
}
void end_object(std::string& out) {
    out.push_back('}');
}

void write_string_value(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
}

void write_u64_value(std::string& out, std::uint64_t value) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

void write_bool_value(std::string& out, bool value) {
    out += value ? "true" : "false";
}

void write_f32_value(std::string& out, float value) {
    if (std::isnan(value)) {
        out += "null";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-1e39" : "1e39";
        return;
    }
    // The shortest float text, checked to read back through the decoder's
    // conversion (decimal -> nearest double -> nearest float); when a rare
    // double rounding would move it, the shortest double text of the exact
    // value is written instead.
    std::string text = format_f32(value);
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    if (static_cast<float>(back) != value)
        text = format_f64(static_cast<double>(value));
    out += text;
}

void write_member_name(std::string& out, std::string_view name) {
    if (!out.empty() && out.back() != '{')
        out.push_back(',');
    write_string_value(out, name);
    out.push_back(':');
}

void write_string_field(std::string& out, std::string_view name, std::string_view value) {
    write_member_name(out, name);
    write_string_value(out, value);
}

void write_opt_string_field(std::string& out, std::string_view name,
                            const std::optional<std::string>& value) {
    write_member_name(out, name);
    if (value)
        write_string_value(out, *value);
    else
        out += "null";
}

void write_bool_field(std::string& out, std::string_view name, bool value) {
    write_member_name(out, name);
    write_bool_value(out, value);
}

void write_u64_field(std::string& out, std::string_view name, std::uint64_t value) {
    write_member_name(out, name);
    write_u64_value(out, value);
}

void write_f32_field(std::string& out, std::string_view name, float value) {
    write_member_name(out, name);
    write_f32_value(out, value);
}

void write_bytes_field(std::string& out, std::string_view name,
                       std::span<const std::uint8_t> bytes) {
    write_member_name(out, name);
    out.push_back('"');
    out += base64_encode(bytes);
    out.push_back('"');
}

void write_fingerprint_field(std::string& out, std::string_view name,
                             const CertFingerprint& fingerprint) {
    write_bytes_field(out, name, fingerprint.bytes);
}

void write_permissions_field(std::string& out, const Permissions& p) {
    write_member_name(out, "permissions");
    begin_object(out);
    write_bool_field(out, "view", p.view);
    write_bool_field(out, "control", p.control);
    write_bool_field(out, "clipboard", p.clipboard);
    write_bool_field(out, "files", p.files);
    write_bool_field(out, "audio", p.audio);
    write_bool_field(out, "unattended", p.unattended);
    end_object(out);
}

void write_host_id_field(std::string& out, HostId host_id) {
    write_u64_field(out, "host_id", host_id.value);
}

void write_version_part(std::string& out, std::string_view name, std::uint16_t value) {
    write_u64_field(out, name, value);
}

void write_version_field(std::string& out, std::string_view name, const ProtocolVersion& version) {
    write_member_name(out, name);
    begin_object(out);
    write_version_part(out, "major", version.major);
    write_version_part(out, "minor", version.minor);
    end_object(out);
}

} // namespace tarno::protocol
