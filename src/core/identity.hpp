#pragma once
// The host's long-lived identity: a self-signed Ed25519 certificate and its key, kept as
// "cert.pem" and "key.pem" in the data directory. The certificate's SHA-256 fingerprint
// names the host; its first four bytes give the host id.

#include "base/error.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarno::core {

using Fingerprint = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// The fingerprint always comes from cert_der and the public key from key_der. The two are
// never checked against each other: a mismatched pair of files loads as it is.
struct Identity {
    std::string cert_pem;
    std::string key_pem; // PKCS#8, unencrypted
    std::vector<std::uint8_t> cert_der;
    std::vector<std::uint8_t> key_der;
    Fingerprint fingerprint{};
    std::array<std::uint8_t, 32> public_key{};
};

// The name the host puts in its certificate.
inline constexpr std::string_view kIdentityName = "tarno-host";
inline constexpr std::string_view kCertFile = "cert.pem";
inline constexpr std::string_view kKeyFile = "key.pem";

// Loads both files when both exist; otherwise generates a new identity and writes both,
// the certificate first. A loaded key file readable by others is restricted to the owner.
base::Result<Identity> load_or_create_identity(const std::filesystem::path& data_dir);

base::Result<Identity> identity_from_pem(std::string_view cert_pem, std::string_view key_pem);

// A fresh key pair and a certificate for `name` (see make_self_signed_cert).
base::Result<Identity> generate_identity(std::string_view name);

Fingerprint sha256_fingerprint(std::span<const std::uint8_t> der);

// Bytes 0 to 3 big-endian, modulo 10^9: always nine decimal digits at most.
std::uint32_t host_id_from_fingerprint(const Fingerprint& fingerprint);

// Ed25519 over exactly `message`; the key is loaded from key_der on every call.
base::Result<Signature> sign_challenge(const Identity& identity,
                                       std::span<const std::uint8_t> message);

} // namespace tarno::core
