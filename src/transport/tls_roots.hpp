#pragma once
// The root certificates that verify the signaling server: the system's, or only the PEM
// certificates named by SSL_CERT_FILE / SSL_CERT_DIR when either is set. OpenSSL's own
// default paths would add the named file to the default directory, so the named ones are
// loaded here instead.

#include <optional>
#include <string>

#include "base/error.hpp"

struct ssl_ctx_st;

namespace tarno::transport {

struct RootSources {
    std::optional<std::string> cert_file; // SSL_CERT_FILE
    std::optional<std::string> cert_dir;  // SSL_CERT_DIR: one directory or several joined by ':'
};

RootSources root_sources_from_env();

// Puts the roots into the context's store. With neither source set, the system's default
// locations; otherwise every certificate that parses in the named file and in every file of
// the named directories. A source that cannot be read fails.
base::Status load_root_certificates(ssl_ctx_st* ctx, const RootSources& sources);

} // namespace tarno::transport
