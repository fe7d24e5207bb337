#include "core/ed25519_key.hpp"

#include <algorithm>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <optional>

namespace tarno::core {

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kBitString = 0x03;
constexpr std::uint8_t kObjectId = 0x06;
constexpr std::uint8_t kAttributes = 0xA0;                 // [0] IMPLICIT SET OF Attribute
constexpr std::uint8_t kPublicKey = 0x81;                  // [1] IMPLICIT BIT STRING
constexpr std::uint8_t kPublicKeyWrapped = 0xA1;           // [1] around a BIT STRING
constexpr std::uint8_t kEd25519Oid[] = {0x2B, 0x65, 0x70}; // 1.3.101.112
constexpr size_t kKeySize = 32;

base::Error invalid_encoding() {
    return base::Error("invalid encoding");
}

// Reads DER elements one after another; any deviation from DER (indefinite or
// non-minimal lengths, truncation) reads as nothing.
class DerReader {
public:
    explicit DerReader(Bytes data) : data_(data) {}

    bool at_end() const { return pos_ == data_.size(); }
    bool next_is(std::uint8_t tag) const { return pos_ < data_.size() && data_[pos_] == tag; }

    std::optional<Bytes> read(std::uint8_t tag) {
        if (!next_is(tag) || pos_ + 2 > data_.size())
            return std::nullopt;
        size_t at = pos_ + 1;
        size_t len = data_[at++];
        if (len >= 0x80) {
            const size_t count = len & 0x7F;
            if (count == 0 || count > 2 || at + count > data_.size())
                return std::nullopt;
            len = 0;
            for (size_t i = 0; i < count; ++i)
                len = len << 8 | data_[at++];
            if (len < 0x80 || (count == 2 && len < 0x100))
                return std::nullopt;
        }
        if (len > data_.size() - at)
            return std::nullopt;
        pos_ = at + len;
        return data_.subspan(at, len);
    }

private:
    Bytes data_;
    size_t pos_ = 0;
};

// The version field of a PrivateKeyInfo / OneAsymmetricKey document.
base::Result<std::uint8_t> document_version(Bytes der) {
    DerReader outer(der);
    auto body = outer.read(kSequence);
    if (!body || !outer.at_end())
        return invalid_encoding();
    auto version = DerReader(*body).read(kInteger);
    if (!version || version->empty())
        return invalid_encoding();
    if (version->size() != 1 || (*version)[0] > 1)
        return base::Error("unsupported version");
    return (*version)[0];
}

// Version 1 is what OpenSSL itself reads and writes.
base::Result<ossl::Pkey> load_v1(Bytes der) {
    const unsigned char* p = der.data();
    ossl::Pkcs8Info info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    if (!info || p != der.data() + der.size())
        return invalid_encoding();
    const ASN1_OBJECT* algorithm = nullptr;
    if (!PKCS8_pkey_get0(&algorithm, nullptr, nullptr, nullptr, info.get()) ||
        OBJ_obj2nid(algorithm) != NID_ED25519) {
        return base::Error("wrong algorithm");
    }
    ossl::Pkey key(EVP_PKCS82PKEY(info.get()));
    if (!key)
        return invalid_encoding();
    return key;
}

// OpenSSL 3 does not read the version 2 form (RFC 5958 with the public key), so its
// envelope is taken apart here and only the seed goes to OpenSSL.
base::Result<ossl::Pkey> load_v2(Bytes der) {
    DerReader doc(*DerReader(der).read(kSequence));
    doc.read(kInteger);

    auto algorithm = doc.read(kSequence);
    if (!algorithm)
        return invalid_encoding();
    DerReader alg(*algorithm);
    auto oid = alg.read(kObjectId);
    if (!oid)
        return invalid_encoding();
    if (!std::ranges::equal(*oid, kEd25519Oid))
        return base::Error("wrong algorithm");
    if (!alg.at_end())
        return invalid_encoding(); // Ed25519 takes no parameters

    auto wrapped_seed = doc.read(kOctetString);
    if (!wrapped_seed)
        return invalid_encoding();
    DerReader seed_reader(*wrapped_seed);
    auto seed = seed_reader.read(kOctetString);
    if (!seed || seed->size() != kKeySize || !seed_reader.at_end())
        return invalid_encoding();

    if (doc.next_is(kAttributes) && !doc.read(kAttributes))
        return invalid_encoding();

    // Some writers wrap the BIT STRING in an explicit [1] instead of tagging it implicitly.
    std::optional<Bytes> public_bits;
    if (doc.next_is(kPublicKey)) {
        public_bits = doc.read(kPublicKey);
        if (!public_bits)
            return invalid_encoding();
    } else if (doc.next_is(kPublicKeyWrapped)) {
        auto wrapper = doc.read(kPublicKeyWrapped);
        if (!wrapper)
            return invalid_encoding();
        DerReader inner(*wrapper);
        public_bits = inner.read(kBitString);
        if (!public_bits || !inner.at_end())
            return invalid_encoding();
    }
    if (!doc.at_end())
        return invalid_encoding();
    if (public_bits && (public_bits->size() != kKeySize + 1 || (*public_bits)[0] != 0)) {
        return invalid_encoding(); // not 32 whole bytes
    }

    ossl::Pkey key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), seed->size()));
    if (!key)
        return invalid_encoding();
    if (public_bits) {
        const Ed25519PublicKey derived = ed25519_public_key(*key);
        if (!std::ranges::equal(derived, public_bits->subspan(1))) {
            return base::Error("public key does not match private key");
        }
    }
    return key;
}

} // namespace

base::Result<ossl::Pkey> load_ed25519_pkcs8(std::span<const std::uint8_t> der) {
    TARNO_TRY(const std::uint8_t version, document_version(der));
    auto key = version == 0 ? load_v1(der) : load_v2(der);
    // Rejections leave OpenSSL's per-thread error queue clean for the next caller.
    ERR_clear_error();
    return key;
}

Ed25519PublicKey ed25519_public_key(EVP_PKEY& key) {
    Ed25519PublicKey out{};
    size_t len = out.size();
    // Cannot fail for an Ed25519 key, which is all this is called with.
    EVP_PKEY_get_raw_public_key(&key, out.data(), &len);
    return out;
}

} // namespace tarno::core
