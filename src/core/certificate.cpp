#include "core/certificate.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <optional>
#include <string>

namespace tarno::core {

namespace {

constexpr const char* kNotBefore = "19750101000000Z";
constexpr const char* kNotAfter = "40960101000000Z";
constexpr int kSerialBytes = 16;

base::Error build_failed() {
    return base::Error("could not build the certificate");
}

// Either address family; the bytes in network order, as the extension stores them.
std::optional<std::vector<std::uint8_t>> parse_ip(const std::string& text) {
    std::uint8_t buf[16];
    if (inet_pton(AF_INET, text.c_str(), buf) == 1)
        return std::vector<std::uint8_t>(buf, buf + 4);
    if (inet_pton(AF_INET6, text.c_str(), buf) == 1)
        return std::vector<std::uint8_t>(buf, buf + 16);
    return std::nullopt;
}

base::Result<ossl::GeneralNames> subject_alt_names(const std::string& name) {
    const auto ip = parse_ip(name);
    if (!ip &&
        !std::ranges::all_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return base::Error("a DNS name must be ASCII");
    }
    GENERAL_NAME* entry = GENERAL_NAME_new();
    ASN1_STRING* value = ip ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
    const bool filled =
        entry && value &&
        (ip ? ASN1_OCTET_STRING_set(value, ip->data(), static_cast<int>(ip->size()))
            : ASN1_STRING_set(value, name.data(), static_cast<int>(name.size()))) == 1;
    if (!filled) {
        ASN1_STRING_free(value);
        GENERAL_NAME_free(entry);
        return build_failed();
    }
    GENERAL_NAME_set0_value(entry, ip ? GEN_IPADD : GEN_DNS, value);
    ossl::GeneralNames names(sk_GENERAL_NAME_new_null());
    if (!names || !sk_GENERAL_NAME_push(names.get(), entry)) {
        GENERAL_NAME_free(entry);
        return build_failed();
    }
    return names;
}

bool set_random_serial(X509& cert) {
    unsigned char bytes[kSerialBytes];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return false;
    bytes[0] &= 0x7F; // positive, and at most 16 octets once encoded
    bytes[0] |= 0x01; // never zero
    ossl::Bignum bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
    if (!bn)
        return false;
    ossl::Asn1Integer serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
    return serial && X509_set_serialNumber(&cert, serial.get()) == 1;
}

bool set_validity(X509& cert) {
    ossl::Asn1Time not_before(ASN1_TIME_new());
    ossl::Asn1Time not_after(ASN1_TIME_new());
    return not_before && not_after &&
           ASN1_TIME_set_string_X509(not_before.get(), kNotBefore) == 1 &&
           ASN1_TIME_set_string_X509(not_after.get(), kNotAfter) == 1 &&
           X509_set1_notBefore(&cert, not_before.get()) == 1 &&
           X509_set1_notAfter(&cert, not_after.get()) == 1;
}

} // namespace

base::Result<std::vector<std::uint8_t>> make_self_signed_cert(std::string_view name_view,
                                                              EVP_PKEY& key) {
    const std::string name(name_view);
    auto result = [&]() -> base::Result<std::vector<std::uint8_t>> {
        TARNO_TRY(auto alt_names, subject_alt_names(name));

        ossl::X509Ptr cert(X509_new());
        ossl::X509Name subject(X509_NAME_new());
        if (!cert || !subject)
            return build_failed();
        if (X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, V_ASN1_UTF8STRING,
                                       reinterpret_cast<const unsigned char*>(name.data()),
                                       static_cast<int>(name.size()), -1, 0) != 1 ||
            X509_set_version(cert.get(), X509_VERSION_3) != 1 || !set_random_serial(*cert) ||
            !set_validity(*cert) || X509_set_subject_name(cert.get(), subject.get()) != 1 ||
            X509_set_issuer_name(cert.get(), subject.get()) != 1 ||
            X509_set_pubkey(cert.get(), &key) != 1 ||
            X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, alt_names.get(), 0,
                              X509V3_ADD_DEFAULT) != 1) {
            return build_failed();
        }
        // Ed25519 signs the whole message itself: no separate digest.
        if (X509_sign(cert.get(), &key, nullptr) <= 0) {
            return base::Error("could not sign the certificate");
        }
        unsigned char* der = nullptr;
        const int len = i2d_X509(cert.get(), &der);
        if (len <= 0)
            return build_failed();
        std::vector<std::uint8_t> out(der, der + len);
        OPENSSL_free(der);
        return out;
    }();
    ERR_clear_error();
    return result;
}

} // namespace tarno::core
