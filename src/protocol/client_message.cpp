#include "protocol/client_message.hpp"

#include "protocol/json_writer.hpp"

namespace tarno::protocol {

std::string encode_client_message(const ClientMessage& message) {
    using M = ClientMessage;
    std::string out;
    out.reserve(128);
    begin_object(out);
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, M::Register>) {
                write_string_field(out, "type", "register");
                write_host_id_field(out, m.host_id);
                write_fingerprint_field(out, "fingerprint", m.fingerprint);
                write_bytes_field(out, "pubkey", m.pubkey);
                write_version_field(out, "version", m.version);
            } else if constexpr (std::is_same_v<T, M::RegisterAnswer>) {
                write_string_field(out, "type", "register_answer");
                write_string_field(out, "challenge_signature", m.challenge_signature);
            } else if constexpr (std::is_same_v<T, M::Lookup>) {
                write_string_field(out, "type", "lookup");
                write_host_id_field(out, m.host_id);
            } else if constexpr (std::is_same_v<T, M::TurnCreds>) {
                write_string_field(out, "type", "turn_creds");
            } else if constexpr (std::is_same_v<T, M::Offer> || std::is_same_v<T, M::Answer>) {
                write_string_field(out, "type", std::is_same_v<T, M::Offer> ? "offer" : "answer");
                write_string_field(out, "session", m.session.value);
                write_string_field(out, "sdp", m.sdp);
            } else if constexpr (std::is_same_v<T, M::Ice>) {
                write_string_field(out, "type", "ice");
                write_string_field(out, "session", m.session.value);
                write_string_field(out, "candidate", m.candidate);
            } else {
                write_string_field(out, "type", "bye");
                write_string_field(out, "session", m.session.value);
            }
        },
        message.value);
    end_object(out);
    return out;
}

} // namespace tarno::protocol
