#pragma once
// JSON readers of the shared value types, from the value tree (inside tagged
// messages, no positions) and from the text (inside the trust-store record).

#include <span>
#include <string_view>

#include "protocol/decode_error.hpp"
#include "protocol/json_reader.hpp"
#include "protocol/json_value.hpp"
#include "protocol/types.hpp"

namespace tarno::protocol {

// Base64 of exactly 32 bytes: "invalid type: …, expected a string", a base64
// error text, or "expected 32 bytes".
DResult<CertFingerprint> fingerprint_from_bytes(std::span<const std::uint8_t> bytes);
DResult<CertFingerprint> content_fingerprint(const JsonValue& v);
DResult<CertFingerprint> read_fingerprint(JsonReader& r);

DResult<HostId> content_host_id(const JsonValue& v);
DResult<SessionId> content_session_id(const JsonValue& v);
DResult<ProtocolVersion> content_version(const JsonValue& v);
DResult<Permissions> content_permissions(const JsonValue& v);
DResult<Permissions> read_permissions(JsonReader& r);

} // namespace tarno::protocol
