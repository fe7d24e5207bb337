#pragma once
// The value types shared by several messages: CertFingerprint,
// HostId, SessionId, ProtocolVersion, Permissions, their debug forms and
// their JSON readers.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarno::protocol {

// The SHA-256 digest of a certificate's DER: standard padded base64 on the wire.
struct CertFingerprint {
    std::array<std::uint8_t, 32> bytes{};
    friend bool operator==(const CertFingerprint&, const CertFingerprint&) = default;
    friend auto operator<=>(const CertFingerprint&, const CertFingerprint&) = default;
};

// A host's number; a JSON number on the wire.
struct HostId {
    std::uint32_t value = 0;
    friend bool operator==(const HostId&, const HostId&) = default;
};

// A session id chosen by the signaling server, compared byte for byte.
struct SessionId {
    std::string value;
    friend bool operator==(const SessionId&, const SessionId&) = default;
    friend auto operator<=>(const SessionId&, const SessionId&) = default;
};

struct ProtocolVersion {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    friend bool operator==(const ProtocolVersion&, const ProtocolVersion&) = default;
};

// The rights of one client, six flags in this order.
struct Permissions {
    bool view = false;
    bool control = false;
    bool clipboard = false;
    bool files = false;
    bool audio = false;
    bool unattended = false;
    friend bool operator==(const Permissions&, const Permissions&) = default;
};

// The version the host speaks: 1.0.
inline constexpr ProtocolVersion kProtocolVersion{1, 0};

// One-line debug forms:
//   CertFingerprint([1, 2, …, 32])
//   HostId(42)
//   SessionId("abc")
//   ProtocolVersion { major: 1, minor: 0 }
//   Permissions { view: true, control: true, clipboard: true, files: true, audio: true, unattended:
//   false }
std::string debug_form(const CertFingerprint& v);
std::string debug_form(HostId v);
std::string debug_form(const SessionId& v);
std::string debug_form(const ProtocolVersion& v);
std::string debug_form(const Permissions& v);

} // namespace tarno::protocol
