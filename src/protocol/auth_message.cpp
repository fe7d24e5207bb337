#include "protocol/auth_message.hpp"

#include <array>

#include "protocol/decode_support.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/tagged.hpp"
#include "protocol/value_codec.hpp"

namespace tarno::protocol {
namespace {

constexpr std::array<std::string_view, 4> kTags{"client_hello", "accepted", "rejected",
                                                "password_required"};
constexpr std::array<std::string_view, 5> kReasonWire{
    "bad_password", "user_declined", "rate_limited", "revoked", "version_mismatch"};
constexpr std::array<std::string_view, 5> kReasonDebug{"BadPassword", "UserDeclined", "RateLimited",
                                                       "Revoked", "VersionMismatch"};

template <class T, class F> DStatus assign(T& target, DResult<F> r) {
    if (!r.ok())
        return std::move(r).error();
    target = std::move(r).value();
    return ok_status();
}

DResult<std::optional<std::string>> content_opt_string(const JsonValue& v) {
    if (v.kind == JsonValue::Kind::Null)
        return std::optional<std::string>{};
    TP_TRY(std::string s, content_string(v));
    return std::optional<std::string>(std::move(s));
}

DResult<AuthMessage> convert(TaggedContent& c) {
    using M = AuthMessage;
    const JsonValue& rest = c.rest;
    switch (c.variant) {
    case 0: {
        M::ClientHello m;
        TP_CHECK(
            content_struct(rest, "struct variant AuthMessage::ClientHello",
                           "struct variant AuthMessage::ClientHello with 3 elements",
                           std::array<std::string_view, 3>{"client_cert_fingerprint",
                                                           "client_device_name", "password_hash"},
                           0b100, [&](std::size_t i, const JsonValue& v) -> DStatus {
                               if (i == 0)
                                   return assign(m.client_cert_fingerprint, content_fingerprint(v));
                               if (i == 1)
                                   return assign(m.client_device_name, content_string(v));
                               return assign(m.password_hash, content_opt_string(v));
                           }));
        return AuthMessage{std::move(m)};
    }
    case 1: {
        M::Accepted m;
        TP_CHECK(content_struct(rest, "struct variant AuthMessage::Accepted",
                                "struct variant AuthMessage::Accepted with 2 elements",
                                std::array<std::string_view, 2>{"unattended", "permissions"}, 0,
                                [&](std::size_t i, const JsonValue& v) -> DStatus {
                                    if (i == 0)
                                        return assign(m.unattended, content_bool(v));
                                    return assign(m.permissions, content_permissions(v));
                                }));
        return AuthMessage{m};
    }
    case 2: {
        M::Rejected m;
        TP_CHECK(content_struct(rest, "struct variant AuthMessage::Rejected",
                                "struct variant AuthMessage::Rejected with 1 element",
                                std::array<std::string_view, 1>{"reason"}, 0,
                                [&](std::size_t, const JsonValue& v) -> DStatus {
                                    TP_TRY(std::size_t idx, content_unit_enum(v, kReasonWire));
                                    m.reason = static_cast<RejectReason>(idx);
                                    return ok_status();
                                }));
        return AuthMessage{m};
    }
    default:
        TP_CHECK(content_unit_variant(rest));
        return AuthMessage{M::PasswordRequired{}};
    }
}

} // namespace

std::string_view debug_name(RejectReason reason) {
    return kReasonDebug[static_cast<std::size_t>(reason)];
}
std::string_view wire_name(RejectReason reason) {
    return kReasonWire[static_cast<std::size_t>(reason)];
}

base::Result<RejectReason> reject_reason_from_str(std::string_view text) {
    const std::size_t idx = find_name(kReasonWire, text);
    if (idx == kReasonWire.size())
        return unknown_variant(text, kReasonWire).to_error();
    return static_cast<RejectReason>(idx);
}

std::string encode_auth_message(const AuthMessage& message) {
    using M = AuthMessage;
    std::string out;
    begin_object(out);
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, M::ClientHello>) {
                write_string_field(out, "type", "client_hello");
                write_fingerprint_field(out, "client_cert_fingerprint", m.client_cert_fingerprint);
                write_string_field(out, "client_device_name", m.client_device_name);
                write_opt_string_field(out, "password_hash", m.password_hash);
            } else if constexpr (std::is_same_v<T, M::Accepted>) {
                write_string_field(out, "type", "accepted");
                write_bool_field(out, "unattended", m.unattended);
                write_permissions_field(out, m.permissions);
            } else if constexpr (std::is_same_v<T, M::Rejected>) {
                write_string_field(out, "type", "rejected");
                write_string_field(out, "reason", wire_name(m.reason));
            } else {
                write_string_field(out, "type", "password_required");
            }
        },
        message.value);
    end_object(out);
    return out;
}

base::Result<AuthMessage> decode_auth_message(std::string_view payload) {
    return to_public(decode_internally_tagged<AuthMessage>(
        payload, "internally tagged enum AuthMessage", kTags, convert));
}

} // namespace tarno::protocol
