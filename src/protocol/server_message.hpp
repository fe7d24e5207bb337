#pragma once
// Messages from the signaling server to the host: decoder and
// one-line debug forms. There is no encoder.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "protocol/types.hpp"

namespace tarno::protocol {

enum class ErrorCode : std::uint8_t {
    BadMessage,
    Unauthorized,
    VersionMismatch,
    IdTaken,
    RateLimited,
    Internal
};

// "bad_message", "unauthorized", …
std::string_view wire_name(ErrorCode code);
// The debug form: the variant name ("BadMessage", …).
std::string_view debug_name(ErrorCode code);
std::string debug_form(ErrorCode code);

struct ServerMessage {
    struct RegisterChallenge {
        std::string nonce; // base64 text, not decoded here
        friend bool operator==(const RegisterChallenge&, const RegisterChallenge&) = default;
    };
    struct Registered {
        HostId host_id;
        friend bool operator==(const Registered&, const Registered&) = default;
    };
    struct LookupOk {
        HostId host_id;
        CertFingerprint fingerprint;
        ProtocolVersion version;
        SessionId session;
        friend bool operator==(const LookupOk&, const LookupOk&) = default;
    };
    struct NotFound {
        HostId host_id;
        friend bool operator==(const NotFound&, const NotFound&) = default;
    };
    struct TurnCreds {
        std::vector<std::string> urls;
        std::string username;
        std::string credential;
        std::uint32_t ttl_seconds = 0;
        friend bool operator==(const TurnCreds&, const TurnCreds&) = default;
    };
    struct Offer {
        SessionId session;
        std::string sdp;
        friend bool operator==(const Offer&, const Offer&) = default;
    };
    struct Answer {
        SessionId session;
        std::string sdp;
        friend bool operator==(const Answer&, const Answer&) = default;
    };
    struct Ice {
        SessionId session;
        std::string candidate;
        friend bool operator==(const Ice&, const Ice&) = default;
    };
    struct Bye {
        SessionId session;
        friend bool operator==(const Bye&, const Bye&) = default;
    };
    struct Error {
        ErrorCode code = ErrorCode::BadMessage;
        std::string message;
        friend bool operator==(const Error&, const Error&) = default;
    };

    using Variant = std::variant<RegisterChallenge, Registered, LookupOk, NotFound, TurnCreds,
                                 Offer, Answer, Ice, Bye, Error>;
    Variant value;

    friend bool operator==(const ServerMessage&, const ServerMessage&) = default;
};

// The text that stands for a TURN credential in debug forms, whatever its text
// and length.
inline constexpr std::string_view kCredentialMask = "\"<redacted>\"";

// One received text frame to a message, or the decode error (first-pass
// errors end with " at line {} column {}").
base::Result<ServerMessage> decode_server_message(std::string_view text);

// Registered { host_id: HostId(42) }; TurnCreds { urls: ["a"], username: "u",
// credential: "<redacted>", ttl_seconds: 60 }; Error { code: Internal, message: "x" }.
std::string debug_form(const ServerMessage& message);

} // namespace tarno::protocol
