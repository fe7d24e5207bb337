#include "transport/dtls_certificate.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>

#include "transport/peer_gst.hpp"

namespace tarno::transport {

std::optional<std::vector<std::uint8_t>> digest(std::string algorithm,
                                                const std::vector<std::uint8_t>& der) {
    algorithm.erase(std::remove(algorithm.begin(), algorithm.end(), '-'), algorithm.end());
    const EVP_MD* md = EVP_get_digestbyname(algorithm.c_str());
    if (!md)
        return std::nullopt;
    std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    if (EVP_Digest(der.data(), der.size(), out.data(), &n, md, nullptr) != 1)
        return std::nullopt;
    out.resize(n);
    return out;
}

std::optional<std::vector<std::uint8_t>> remote_certificate_der(GstElement* webrtc) {
    GstWebRTCSCTPTransport* sctp = nullptr;
    g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
    if (!sctp)
        return std::nullopt;
    GstWebRTCDTLSTransport* dtls = nullptr;
    g_object_get(sctp, "transport", &dtls, nullptr);
    gst_object_unref(sctp);
    if (!dtls)
        return std::nullopt;
    GstWebRTCDTLSTransportState state{};
    gchar* pem = nullptr;
    g_object_get(dtls, "state", &state, "remote-certificate", &pem, nullptr);
    gst_object_unref(dtls);
    std::string text = take_gstring(pem);
    if (state != GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED || text.empty())
        return std::nullopt;
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!cert)
        return std::nullopt;
    int n = i2d_X509(cert, nullptr);
    std::optional<std::vector<std::uint8_t>> der;
    if (n > 0) {
        der.emplace(static_cast<std::size_t>(n));
        auto* p = der->data();
        i2d_X509(cert, &p);
    }
    X509_free(cert);
    return der;
}

base::Result<protocol::CertFingerprint>
verified_fingerprint(const std::vector<std::uint8_t>& der,
                     const std::vector<OfferedFingerprint>& offered) {
    if (offered.empty())
        return base::Error("offer names no certificate fingerprint");
    for (const auto& f : offered) {
        auto d = digest(f.algorithm, der);
        if (!d || *d != f.digest)
            return base::Error("client certificate does not match the offer fingerprint");
    }
    auto sha256 = digest("sha-256", der);
    protocol::CertFingerprint fp;
    std::copy(sha256->begin(), sha256->end(), fp.bytes.begin());
    return fp;
}

} // namespace tarno::transport
