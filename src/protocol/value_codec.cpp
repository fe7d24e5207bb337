#include "protocol/value_codec.hpp"

#include <algorithm>
#include <array>

#include "protocol/base64.hpp"
#include "protocol/decode_support.hpp"

namespace tarno::protocol {
namespace {

constexpr std::array<std::string_view, 6> kPermissionNames{"view",  "control", "clipboard",
                                                           "files", "audio",   "unattended"};
constexpr std::array<std::string_view, 2> kVersionNames{"major", "minor"};

bool& permission_flag(Permissions& p, std::size_t i) {
    switch (i) {
    case 0:
        return p.view;
    case 1:
        return p.control;
    case 2:
        return p.clipboard;
    case 3:
        return p.files;
    case 4:
        return p.audio;
    default:
        return p.unattended;
    }
}

DResult<CertFingerprint> fingerprint_from_text(std::string_view text) {
    auto bytes = base64_decode(text);
    if (!bytes.ok())
        return custom_error(bytes.error().display());
    return fingerprint_from_bytes(bytes.value());
}

} // namespace

DResult<CertFingerprint> fingerprint_from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 32)
        return custom_error("expected 32 bytes");
    CertFingerprint fp;
    std::copy(bytes.begin(), bytes.end(), fp.bytes.begin());
    return fp;
}

DResult<CertFingerprint> content_fingerprint(const JsonValue& v) {
    TP_TRY(std::string text, content_string(v));
    return fingerprint_from_text(text);
}

// The string is read with its position rules; a base64 or length error names the string's
// closing quotation mark, the last character read.
DResult<CertFingerprint> read_fingerprint(JsonReader& r) {
    TP_TRY(std::string text, r.deserialize_string(expecting::kString));
    auto fp = fingerprint_from_text(text);
    if (!fp.ok())
        return r.fix(std::move(fp).error());
    return fp;
}

DResult<HostId> content_host_id(const JsonValue& v) {
    TP_TRY(std::uint64_t n, content_unsigned(v, 0xffffffffu, expecting::kU32));
    return HostId{static_cast<std::uint32_t>(n)};
}

DResult<SessionId> content_session_id(const JsonValue& v) {
    TP_TRY(std::string s, content_string(v));
    return SessionId{std::move(s)};
}

DResult<ProtocolVersion> content_version(const JsonValue& v) {
    ProtocolVersion out;
    TP_CHECK(content_struct(v, "struct ProtocolVersion", "struct ProtocolVersion with 2 elements",
                            kVersionNames, 0, [&](std::size_t i, const JsonValue& f) -> DStatus {
                                TP_TRY(std::uint64_t n,
                                       content_unsigned(f, 0xffff, expecting::kU16));
                                (i == 0 ? out.major : out.minor) = static_cast<std::uint16_t>(n);
                                return ok_status();
                            }));
    return out;
}

DResult<Permissions> content_permissions(const JsonValue& v) {
    Permissions out;
    TP_CHECK(content_struct(v, "struct Permissions", "struct Permissions with 6 elements",
                            kPermissionNames, 0, [&](std::size_t i, const JsonValue& f) -> DStatus {
                                TP_TRY(bool b, content_bool(f));
                                permission_flag(out, i) = b;
                                return ok_status();
                            }));
    return out;
}

DResult<Permissions> read_permissions(JsonReader& r) {
    Permissions out;
    TP_CHECK(r.read_struct("struct Permissions", "struct Permissions with 6 elements",
                           kPermissionNames, [&](std::size_t i) -> DStatus {
                               TP_TRY(bool b, r.deserialize_bool(expecting::kBool));
                               permission_flag(out, i) = b;
                               return ok_status();
                           }));
    return out;
}

} // namespace tarno::protocol
