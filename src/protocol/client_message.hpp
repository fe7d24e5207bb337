#pragma once
// Messages from the host to the signaling server: encoder only.

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "protocol/types.hpp"

namespace tarno::protocol {

struct ClientMessage {
    struct Register {
        HostId host_id;
        CertFingerprint fingerprint;
        std::array<std::uint8_t, 32> pubkey{};
        ProtocolVersion version;
        friend bool operator==(const Register&, const Register&) = default;
    };
    struct RegisterAnswer {
        std::string challenge_signature; // base64 text of the signature
        friend bool operator==(const RegisterAnswer&, const RegisterAnswer&) = default;
    };
    struct Lookup {
        HostId host_id;
        friend bool operator==(const Lookup&, const Lookup&) = default;
    };
    struct TurnCreds {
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

    using Variant =
        std::variant<Register, RegisterAnswer, Lookup, TurnCreds, Offer, Answer, Ice, Bye>;
    Variant value;

    friend bool operator==(const ClientMessage&, const ClientMessage&) = default;
};

// One compact JSON object, "type" first; cannot fail.
std::string encode_client_message(const ClientMessage& message);

} // namespace tarno::protocol
