#pragma once
// The four commands that the page calls: get_status, list_trusted, revoke_client and
// resolve_trust_prompt. Arguments arrive as a JSON object; a success answers a JSON
// value, a failure only the outermost phrase of its error.

#include "base/error.hpp"
#include "core/app_handle.hpp"
#include "protocol/types.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace tarno::core {

struct HostState;

// Success: the JSON text of the answer. Failure: the text the page's call rejects with.
using CommandResult = base::Result<std::string>;
using Responder = std::function<void(CommandResult)>;

// Runs the named command and answers through `respond`. False (and no answer) for a
// name that is none of the four; the shell answers those with its own not-found error.
bool invoke_handler(const AppHandlePtr& app, std::string_view command, std::string_view args_json,
                    Responder respond);

std::string get_status(HostState& state);
CommandResult list_trusted(HostState& state);
CommandResult revoke_client(HostState& state, std::string_view fingerprint_hex);

// Hex text of either case to a fingerprint: "hex length not even", "invalid digit found
// in string", "fingerprint must be 32 bytes / 64 hex chars".
base::Result<protocol::CertFingerprint> hex_fingerprint_decode(std::string_view text);

} // namespace tarno::core
