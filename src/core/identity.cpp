#include "core/identity.hpp"

#include "base/utf8.hpp"
#include "core/atomic_file.hpp"
#include "core/certificate.hpp"
#include "core/ed25519_key.hpp"
#include "core/pem.hpp"

#include <cerrno>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarno::core {

namespace {

constexpr mode_t kKeyMode = 0600;
constexpr mode_t kCertMode = 0644;
constexpr mode_t kGroupOtherBits = 0077;

bool metadata_readable(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Reads a whole file as UTF-8 text. With `owner_only`, a file that others may read or
// write is first restricted to its owner: the key must not stay exposed.
base::Result<std::string> read_text_file(const std::filesystem::path& path, bool owner_only) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return base::Error::from_errno(errno);
    auto text = [&]() -> base::Result<std::string> {
        if (owner_only) {
            struct stat st;
            if (::fstat(fd, &st) != 0)
                return base::Error::from_errno(errno);
            if ((st.st_mode & kGroupOtherBits) != 0 && ::fchmod(fd, kKeyMode) != 0) {
                return base::Error::from_errno(errno).context("restrict key file permissions");
            }
        }
        std::string out;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return base::Error::from_errno(errno);
            if (n == 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        }
        if (!base::valid_utf8(out))
            return base::Error("invalid data: file is not valid UTF-8");
        return out;
    }();
    ::close(fd);
    return text;
}

// The PKCS#8 (version 1) DER of a key pair that OpenSSL generated.
base::Result<std::vector<std::uint8_t>> pkcs8_der(EVP_PKEY& key) {
    ossl::Pkcs8Info info(EVP_PKEY2PKCS8(&key));
    unsigned char* der = nullptr;
    const int len = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der) : -1;
    if (len <= 0) {
        ERR_clear_error();
        return base::Error("could not encode the private key");
    }
    std::vector<std::uint8_t> out(der, der + len);
    OPENSSL_clear_free(der, static_cast<size_t>(len));
    return out;
}

base::Result<std::array<std::uint8_t, 32>> derive_public_key(std::span<const std::uint8_t> der) {
    auto key = load_ed25519_pkcs8(der);
    if (!key) {
        return base::Error("load ed25519 key to derive pubkey: " + key.error().display());
    }
    return ed25519_public_key(**key);
}

} // namespace

Fingerprint sha256_fingerprint(std::span<const std::uint8_t> der) {
    Fingerprint out{};
    SHA256(der.data(), der.size(), out.data());
    return out;
}

std::uint32_t host_id_from_fingerprint(const Fingerprint& fp) {
    const std::uint32_t n = std::uint32_t{fp[0]} << 24 | std::uint32_t{fp[1]} << 16 |
                            std::uint32_t{fp[2]} << 8 | std::uint32_t{fp[3]};
    return n % 1'000'000'000;
}

base::Result<Identity> identity_from_pem(std::string_view cert_pem, std::string_view key_pem) {
    Identity id;
    TARNO_TRY(id.cert_der, pem_to_der(cert_pem));
    id.fingerprint = sha256_fingerprint(id.cert_der);
    TARNO_TRY(id.key_der, pem_to_der(key_pem));
    TARNO_TRY(id.public_key, derive_public_key(id.key_der));
    id.cert_pem = cert_pem;
    id.key_pem = key_pem;
    return id;
}

base::Result<Identity> generate_identity(std::string_view name) {
    ossl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) {
        ERR_clear_error();
        return base::Error("could not generate an ed25519 key");
    }
    Identity id;
    TARNO_TRY(id.cert_der, make_self_signed_cert(name, *key));
    id.fingerprint = sha256_fingerprint(id.cert_der);
    {
        TARNO_TRY(auto der, pkcs8_der(*key));
        id.key_pem = der_to_pem("PRIVATE KEY", der);
        OPENSSL_cleanse(der.data(), der.size());
    }
    TARNO_TRY(id.key_der, pem_to_der(id.key_pem));
    TARNO_TRY(id.public_key, derive_public_key(id.key_der));
    id.cert_pem = der_to_pem("CERTIFICATE", id.cert_der);
    return id;
}

base::Result<Identity> load_or_create_identity(const std::filesystem::path& data_dir) {
    const auto cert_path = data_dir / kCertFile;
    const auto key_path = data_dir / kKeyFile;
    if (metadata_readable(cert_path) && metadata_readable(key_path)) {
        TARNO_TRY(auto cert_pem, read_text_file(cert_path, false));
        TARNO_TRY(auto key_pem, read_text_file(key_path, true));
        return identity_from_pem(cert_pem, key_pem);
    }
    TARNO_TRY(auto id, generate_identity(kIdentityName));
    TARNO_CHECK(write_file_atomic(cert_path, id.cert_pem, kCertMode));
    TARNO_CHECK(write_file_atomic(key_path, id.key_pem, kKeyMode));
    return id;
}

base::Result<Signature> sign_challenge(const Identity& identity,
                                       std::span<const std::uint8_t> message) {
    auto key = load_ed25519_pkcs8(identity.key_der);
    if (!key)
        return base::Error("load ed25519 key: " + key.error().display());
    Signature sig{};
    size_t len = sig.size();
    ossl::MdCtx ctx(EVP_MD_CTX_new());
    // Ed25519 hashes internally, so no digest is named and the message goes in one call.
    const bool ok =
        ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) == 1 &&
        EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) == 1 &&
        len == sig.size();
    if (!ok) {
        ERR_clear_error();
        return base::Error("ed25519 signing failed");
    }
    return sig;
}

} // namespace tarno::core
