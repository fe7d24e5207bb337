#pragma once
// The JSON writer: compact objects built in one growable buffer,
// members in declaration order, every member written.
//
// Usage: begin_object(out), then member writers in order, then end_object(out).
// A member writer puts the comma itself: "every member after the first is
// preceded by a comma" (the first member follows the "{" directly). The same
// functions serve nested objects.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarno::protocol {

struct CertFingerprint;
struct HostId;
struct Permissions;
struct ProtocolVersion;

void begin_object(std::string& out);
void end_object(std::string& out);

// Values.
// A JSON string: " and \ escaped with a backslash; \b \t \n \f \r; other bytes
// below 0x20 as \u00xx (lowercase hex); everything else (/ and DEL included) as is.
void write_string_value(std::string& out, std::string_view text);
void write_u64_value(std::string& out, std::uint64_t value);
void write_bool_value(std::string& out, bool value);
// A 32-bit float in its shortest form ("0.5", "1.0", "1e-7"). Choice: infinity,
// which has no JSON number, is written as 1e39 / -1e39, which read back as
// infinity; NaN (never decoded) is written as null.
void write_f32_value(std::string& out, float value);

// Member names: a comma unless this is the first member, the name as a string, a colon.
void write_member_name(std::string& out, std::string_view name);

// Member writers.
void write_string_field(std::string& out, std::string_view name, std::string_view value);
void write_opt_string_field(std::string& out, std::string_view name,
                            const std::optional<std::string>& value);
void write_bool_field(std::string& out, std::string_view name, bool value);
void write_u64_field(std::string& out, std::string_view name, std::uint64_t value);
void write_f32_field(std::string& out, std::string_view name, float value);
// A byte string as standard base64 with padding.
void write_bytes_field(std::string& out, std::string_view name,
                       std::span<const std::uint8_t> bytes);
void write_fingerprint_field(std::string& out, std::string_view name,
                             const CertFingerprint& fingerprint);
// The member "permissions": the six flags in order.
void write_permissions_field(std::string& out, const Permissions& permissions);
// The member "host_id" in decimal.
void write_host_id_field(std::string& out, HostId host_id);
// The member "major" or "minor" (`name`) with a decimal 16-bit value.
void write_version_part(std::string& out, std::string_view name, std::uint16_t value);
// A member whose value is the ProtocolVersion object {"major":…,"minor":…}.
void write_version_field(std::string& out, std::string_view name, const ProtocolVersion& version);

} // namespace tarno::protocol
