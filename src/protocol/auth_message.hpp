#pragma once
// The "auth" channel messages: encoder and decoder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "protocol/types.hpp"

namespace tarno::protocol {

enum class RejectReason : std::uint8_t {
    BadPassword,
    UserDeclined,
    RateLimited,
    Revoked,
    VersionMismatch
};

// "BadPassword", "UserDeclined", … (what log and error texts show).
std::string_view debug_name(RejectReason reason);
// "bad_password", "user_declined", …
std::string_view wire_name(RejectReason reason);
// A wire text to its value; any other text is the unknown-variant error
// listing the five wire texts.
base::Result<RejectReason> reject_reason_from_str(std::string_view text);

struct AuthMessage {
    struct ClientHello {
        CertFingerprint client_cert_fingerprint;
        std::string client_device_name;
        std::optional<std::string> password_hash; // the typed session password, if any
        friend bool operator==(const ClientHello&, const ClientHello&) = default;
    };
    struct Accepted {
        bool unattended = false;
        Permissions permissions;
        friend bool operator==(const Accepted&, const Accepted&) = default;
    };
    struct Rejected {
        RejectReason reason = RejectReason::BadPassword;
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };
    struct PasswordRequired {
        friend bool operator==(const PasswordRequired&, const PasswordRequired&) = default;
    };

    using Variant = std::variant<ClientHello, Accepted, Rejected, PasswordRequired>;
    Variant value;

    friend bool operator==(const AuthMessage&, const AuthMessage&) = default;
};

std::string encode_auth_message(const AuthMessage& message);
base::Result<AuthMessage> decode_auth_message(std::string_view payload);

} // namespace tarno::protocol
