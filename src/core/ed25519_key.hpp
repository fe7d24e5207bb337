#pragma once
// Loading the host's Ed25519 private key from its PKCS#8 document.

#include "base/error.hpp"
#include "core/openssl_ptr.hpp"

#include <array>
#include <cstdint>
#include <span>

namespace tarno::core {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

// Accepts a version 1 document (seed only) and a version 2 document (seed and, optionally,
// the public key, which must then be the one the seed gives). The error is a short
// rejection reason such as "invalid encoding".
base::Result<ossl::Pkey> load_ed25519_pkcs8(std::span<const std::uint8_t> der);

Ed25519PublicKey ed25519_public_key(EVP_PKEY& key);

} // namespace tarno::core
