#include "protocol/server_message.hpp"

#include <array>

#include <fmt/format.h>

#include "protocol/debug_text.hpp"
#include "protocol/decode_support.hpp"
#include "protocol/tagged.hpp"
#include "protocol/value_codec.hpp"

namespace tarno::protocol {
namespace {

constexpr std::array<std::string_view, 10> kTags{"register_challenge",
                                                 "registered",
                                                 "lookup_ok",
                                                 "not_found",
                                                 "turn_creds",
                                                 "offer",
                                                 "answer",
                                                 "ice",
                                                 "bye",
                                                 "error"};
constexpr std::array<std::string_view, 10> kVariantNames{"RegisterChallenge",
                                                         "Registered",
                                                         "LookupOk",
                                                         "NotFound",
                                                         "TurnCreds",
                                                         "Offer",
                                                         "Answer",
                                                         "Ice",
                                                         "Bye",
                                                         "Error"};
constexpr std::array<std::string_view, 6> kErrorCodeWire{
    "bad_message", "unauthorized", "version_mismatch", "id_taken", "rate_limited", "internal"};
constexpr std::array<std::string_view, 6> kErrorCodeDebug{
    "BadMessage", "Unauthorized", "VersionMismatch", "IdTaken", "RateLimited", "Internal"};

using Convert = std::function<DStatus(std::size_t, const JsonValue&)>;

// One variant's fields from the rest of the message.
template <std::size_t N>
DStatus fields(const JsonValue& rest, std::size_t variant,
               const std::array<std::string_view, N>& names, const Convert& convert) {
    const std::string_view name = kVariantNames[variant];
    const std::string expecting = fmt::format("struct variant ServerMessage::{}", name);
    const std::string expecting_len =
        fmt::format("{} with {} element{}", expecting, N, N == 1 ? "" : "s");
    return content_struct(rest, expecting, expecting_len, names, 0, convert);
}

template <class T, class F> DStatus assign(T& target, DResult<F> r) {
    if (!r.ok())
        return std::move(r).error();
    target = std::move(r).value();
    return ok_status();
}

DResult<std::uint32_t> content_u32(const JsonValue& v) {
    TP_TRY(std::uint64_t n, content_unsigned(v, 0xffffffffu, expecting::kU32));
    return static_cast<std::uint32_t>(n);
}

DResult<ErrorCode> content_error_code(const JsonValue& v) {
    TP_TRY(std::size_t idx, content_unit_enum(v, kErrorCodeWire));
    return static_cast<ErrorCode>(idx);
}

DResult<ServerMessage> convert(TaggedContent& c) {
    const JsonValue& rest = c.rest;
    switch (c.variant) {
    case 0: {
        ServerMessage::RegisterChallenge m;
        TP_CHECK(fields(
            rest, 0, std::array<std::string_view, 1>{"nonce"},
            [&](std::size_t, const JsonValue& v) { return assign(m.nonce, content_string(v)); }));
        return ServerMessage{m};
    }
    case 1:
    case 3: {
        HostId id;
        TP_CHECK(fields(
            rest, c.variant, std::array<std::string_view, 1>{"host_id"},
            [&](std::size_t, const JsonValue& v) { return assign(id, content_host_id(v)); }));
        if (c.variant == 1)
            return ServerMessage{ServerMessage::Registered{id}};
        return ServerMessage{ServerMessage::NotFound{id}};
    }
    case 2: {
        ServerMessage::LookupOk m;
        TP_CHECK(
            fields(rest, 2,
                   std::array<std::string_view, 4>{"host_id", "fingerprint", "version", "session"},
                   [&](std::size_t i, const JsonValue& v) -> DStatus {
                       switch (i) {
                       case 0:
                           return assign(m.host_id, content_host_id(v));
                       case 1:
                           return assign(m.fingerprint, content_fingerprint(v));
                       case 2:
                           return assign(m.version, content_version(v));
                       default:
                           return assign(m.session, content_session_id(v));
                       }
                   }));
        return ServerMessage{std::move(m)};
    }
    case 4: {
        ServerMessage::TurnCreds m;
        TP_CHECK(
            fields(rest, 4,
                   std::array<std::string_view, 4>{"urls", "username", "credential", "ttl_seconds"},
                   [&](std::size_t i, const JsonValue& v) -> DStatus {
                       switch (i) {
                       case 0:
                           return assign(m.urls, content_string_list(v));
                       case 1:
                           return assign(m.username, content_string(v));
                       case 2:
                           return assign(m.credential, content_string(v));
                       default:
                           return assign(m.ttl_seconds, content_u32(v));
                       }
                   }));
        return ServerMessage{std::move(m)};
    }
    case 5:
    case 6:
    case 7: {
        SessionId session;
        std::string text;
        const std::string_view second = c.variant == 7 ? "candidate" : "sdp";
        TP_CHECK(fields(rest, c.variant, std::array<std::string_view, 2>{"session", second},
                        [&](std::size_t i, const JsonValue& v) -> DStatus {
                            if (i == 0)
                                return assign(session, content_session_id(v));
                            return assign(text, content_string(v));
                        }));
        if (c.variant == 5)
            return ServerMessage{ServerMessage::Offer{std::move(session), std::move(text)}};
        if (c.variant == 6)
            return ServerMessage{ServerMessage::Answer{std::move(session), std::move(text)}};
        return ServerMessage{ServerMessage::Ice{std::move(session), std::move(text)}};
    }
    case 8: {
        ServerMessage::Bye m;
        TP_CHECK(fields(rest, 8, std::array<std::string_view, 1>{"session"},
                        [&](std::size_t, const JsonValue& v) {
                            return assign(m.session, content_session_id(v));
                        }));
        return ServerMessage{std::move(m)};
    }
    default: {
        ServerMessage::Error m;
        TP_CHECK(fields(rest, 9, std::array<std::string_view, 2>{"code", "message"},
                        [&](std::size_t i, const JsonValue& v) -> DStatus {
                            if (i == 0)
                                return assign(m.code, content_error_code(v));
                            return assign(m.message, content_string(v));
                        }));
        return ServerMessage{std::move(m)};
    }
    }
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (k)
            out += ", ";
        out += debug_quoted(items[k]);
    }
    return out + "]";
}

} // namespace

std::string_view wire_name(ErrorCode code) {
    return kErrorCodeWire[static_cast<std::size_t>(code)];
}
std::string_view debug_name(ErrorCode code) {
    return kErrorCodeDebug[static_cast<std::size_t>(code)];
}
std::string debug_form(ErrorCode code) {
    return std::string(debug_name(code));
}

base::Result<ServerMessage> decode_server_message(std::string_view text) {
    return to_public(decode_internally_tagged<ServerMessage>(
        text, "internally tagged enum ServerMessage", kTags, convert));
}

std::string debug_form(const ServerMessage& message) {
    using M = ServerMessage;
    return std::visit(
        [](const auto& m) -> std::string {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, M::RegisterChallenge>) {
                return "RegisterChallenge { nonce: " + debug_quoted(m.nonce) + " }";
            } else if constexpr (std::is_same_v<T, M::Registered>) {
                return "Registered { host_id: " + debug_form(m.host_id) + " }";
            } else if constexpr (std::is_same_v<T, M::LookupOk>) {
                return fmt::format(
                    "LookupOk {{ host_id: {}, fingerprint: {}, version: {}, session: {} }}",
                    debug_form(m.host_id), debug_form(m.fingerprint), debug_form(m.version),
                    debug_form(m.session));
            } else if constexpr (std::is_same_v<T, M::NotFound>) {
                return "NotFound { host_id: " + debug_form(m.host_id) + " }";
            } else if constexpr (std::is_same_v<T, M::TurnCreds>) {
                return fmt::format(
                    "TurnCreds {{ urls: {}, username: {}, credential: {}, ttl_seconds: {} }}",
                    quoted_list(m.urls), debug_quoted(m.username), kCredentialMask, m.ttl_seconds);
            } else if constexpr (std::is_same_v<T, M::Offer>) {
                return fmt::format("Offer {{ session: {}, sdp: {} }}", debug_form(m.session),
                                   debug_quoted(m.sdp));
            } else if constexpr (std::is_same_v<T, M::Answer>) {
                return fmt::format("Answer {{ session: {}, sdp: {} }}", debug_form(m.session),
                                   debug_quoted(m.sdp));
            } else if constexpr (std::is_same_v<T, M::Ice>) {
                return fmt::format("Ice {{ session: {}, candidate: {} }}", debug_form(m.session),
                                   debug_quoted(m.candidate));
            } else if constexpr (std::is_same_v<T, M::Bye>) {
                return "Bye { session: " + debug_form(m.session) + " }";
            } else {
                return fmt::format("Error {{ code: {}, message: {} }}", debug_name(m.code),
                                   debug_quoted(m.message));
            }
        },
        message.value);
}

} // namespace tarno::protocol
