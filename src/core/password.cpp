#include "core/password.hpp"

#include "core/argon2_memory.hpp"
#include "core/phc.hpp"
#include "protocol/base64.hpp"

#include <argon2.h>
#include <charconv>
#include <cstdlib>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <optional>
#include <vector>

namespace tarno::core {

namespace {

constexpr std::uint32_t kPasswordSpace = 1'000'000;
// The largest multiple of kPasswordSpace that fits in 32 bits: words at or above it would
// make the low values more likely, so they are drawn again.
constexpr std::uint64_t kAcceptBelow =
    (std::uint64_t{1} << 32) - (std::uint64_t{1} << 32) % kPasswordSpace;

constexpr std::uint32_t kTimeCost = 2;
constexpr std::uint32_t kMemoryKib = 19456;
constexpr std::uint32_t kParallelism = 1;
constexpr size_t kSaltBytes = 16;
constexpr size_t kOutputBytes = 32;
constexpr size_t kMinOutputBytes = 10;
constexpr size_t kMaxOutputBytes = 64;
constexpr size_t kMaxKeyIdBytes = 8;
constexpr size_t kMaxDataBytes = 32;

std::uint32_t random_word() {
    std::uint32_t word;
    // OpenSSL's DRBG is per thread and seeded from the OS. There is no sensible way to go
    // on without randomness: a guessable password is worse than stopping.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&word), sizeof word) != 1)
        std::abort();
    return word;
}

// A PHC decimal: digits only, no leading zero, within 32 bits.
std::optional<std::uint32_t> decimal(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

struct Argon2Input {
    argon2_type type = Argon2_id;
    std::uint32_t version = ARGON2_VERSION_13;
    std::uint32_t memory_kib = 0;
    std::uint32_t time_cost = 0;
    std::uint32_t parallelism = 0;
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> salt;
    std::vector<std::uint8_t> expected;
};

// Everything the check needs, from the text alone; nullopt when any of it is unusable.
std::optional<Argon2Input> argon2_input(const PhcText& phc) {
    Argon2Input in;
    if (phc.id == "argon2id")
        in.type = Argon2_id;
    else if (phc.id == "argon2i")
        in.type = Argon2_i;
    else if (phc.id == "argon2d")
        in.type = Argon2_d;
    else
        return std::nullopt;

    // No version field means the current version, 19.
    if (phc.version) {
        if (*phc.version == "16")
            in.version = ARGON2_VERSION_10;
        else if (*phc.version == "19")
            in.version = ARGON2_VERSION_13;
        else
            return std::nullopt;
    }

    std::optional<std::uint32_t> m, t, p;
    for (const auto& [name, value] : phc.params) {
        if (name == "m")
            m = decimal(value);
        else if (name == "t")
            t = decimal(value);
        else if (name == "p")
            p = decimal(value);
        else if (name == "keyid") {
            // Names a secret key; there is none here, so it only has to be well formed.
            auto keyid = protocol::base64_decode_unpadded(value);
            if (!keyid || keyid->size() > kMaxKeyIdBytes)
                return std::nullopt;
        } else if (name == "data") {
            auto data = protocol::base64_decode_unpadded(value);
            if (!data || data->size() > kMaxDataBytes)
                return std::nullopt;
            in.data = std::move(*data);
        } else {
            return std::nullopt;
        }
        if ((name == "m" && !m) || (name == "t" && !t) || (name == "p" && !p))
            return std::nullopt;
    }
    if (!m || !t || !p)
        return std::nullopt;
    in.memory_kib = *m;
    in.time_cost = *t;
    in.parallelism = *p;

    if (!phc.salt || !phc.hash)
        return std::nullopt;
    auto salt = protocol::base64_decode_unpadded(*phc.salt);
    auto expected = protocol::base64_decode_unpadded(*phc.hash);
    if (!salt || !expected || expected->size() < kMinOutputBytes ||
        expected->size() > kMaxOutputBytes) {
        return std::nullopt;
    }
    in.salt = std::move(*salt);
    in.expected = std::move(*expected);
    return in;
}

} // namespace

namespace detail {
std::string password_from_words(const std::function<std::uint32_t()>& next_word) {
    std::uint32_t word;
    do {
        word = next_word();
    } while (word >= kAcceptBelow);
    return fmt::format("{:06}", word % kPasswordSpace);
}
} // namespace detail

std::string generate_password() {
    return detail::password_from_words(random_word);
}

base::Result<std::string> hash_password(std::string_view password, const Fingerprint& fingerprint) {
    const std::span<const std::uint8_t> salt(fingerprint.data(), kSaltBytes);
    std::uint8_t out[kOutputBytes];
    argon2_context ctx{};
    ctx.out = out;
    ctx.outlen = sizeof out;
    // libargon2 takes non-const buffers but only reads the password and the salt.
    ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = const_cast<std::uint8_t*>(salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    ctx.t_cost = kTimeCost;
    ctx.m_cost = kMemoryKib;
    ctx.lanes = ctx.threads = kParallelism;
    ctx.version = ARGON2_VERSION_13;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    use_argon2_memory(ctx);
    const int rc = argon2_ctx(&ctx, Argon2_id);
    if (rc != ARGON2_OK)
        return base::Error(fmt::format("argon2 hash: {}", argon2_error_message(rc)));
    return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", static_cast<int>(ARGON2_VERSION_13),
                       kMemoryKib, kTimeCost, kParallelism, protocol::base64_encode_unpadded(salt),
                       protocol::base64_encode_unpadded(out));
}

base::Result<bool> verify_password(std::string_view candidate, std::string_view phc_text) {
    auto phc = parse_phc(phc_text);
    if (!phc)
        return base::Error("phc parse: " + phc.error().display());
    auto in = argon2_input(*phc);
    if (!in)
        return false;

    std::vector<std::uint8_t> actual(in->expected.size());
    argon2_context ctx{};
    ctx.out = actual.data();
    ctx.outlen = static_cast<std::uint32_t>(actual.size());
    // libargon2 takes a non-const buffer but only reads the password.
    ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(candidate.data()));
    ctx.pwdlen = static_cast<std::uint32_t>(candidate.size());
    ctx.salt = in->salt.data();
    ctx.saltlen = static_cast<std::uint32_t>(in->salt.size());
    ctx.ad = in->data.empty() ? nullptr : in->data.data();
    ctx.adlen = static_cast<std::uint32_t>(in->data.size());
    ctx.t_cost = in->time_cost;
    ctx.m_cost = in->memory_kib;
    ctx.lanes = in->parallelism;
    ctx.threads = 1; // inline on the caller's thread; the result does not depend on it
    ctx.version = in->version;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    use_argon2_memory(ctx);
    if (argon2_ctx(&ctx, in->type) != ARGON2_OK)
        return false;
    const bool equal = CRYPTO_memcmp(actual.data(), in->expected.data(), actual.size()) == 0;
    OPENSSL_cleanse(actual.data(), actual.size());
    return equal;
}

} // namespace tarno::core
