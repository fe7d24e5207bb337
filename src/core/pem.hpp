#pragma once
// PEM texts of the identity files: read with either line end, written with CRLF.

#include "base/error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarno::core {

// The decoded base64 body. Marker lines are dropped without looking at their label, so
// several blocks run together into one body.
base::Result<std::vector<std::uint8_t>> pem_to_der(std::string_view pem);

// "-----BEGIN {label}-----", 64-character body lines, "-----END {label}-----", each
// line ended by CR LF.
std::string der_to_pem(std::string_view label, std::span<const std::uint8_t> der);

} // namespace tarno::core
