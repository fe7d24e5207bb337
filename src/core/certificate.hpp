#pragma once
// The host's self-signed certificate.

#include "base/error.hpp"
#include "core/openssl_ptr.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace tarno::core {

// The DER of a version 3 certificate for `key`, self-signed, whose subject is the single
// common name `name` (UTF8String) and whose one subject alternative name is `name` as an
// IP address when it parses as one, else as a DNS name (which must be ASCII). Valid from
// 1975-01-01 to 4096-01-01, so it never expires in practice.
base::Result<std::vector<std::uint8_t>> make_self_signed_cert(std::string_view name, EVP_PKEY& key);

} // namespace tarno::core
