#include "transport/tls_roots.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace tarno::transport {

namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr)
        return std::nullopt;
    return std::string(v);
}

base::Result<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return base::Error(fmt::format("read root certificates {}", path.string()));
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return base::Error(fmt::format("read root certificates {}", path.string()));
    return data;
}

// Adds every certificate of the PEM text; blocks that do not parse are skipped.
void add_pem_certificates(X509_STORE* store, std::string_view pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio)
        return;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1)
            break;
        if (std::string_view(name) == "CERTIFICATE" ||
            std::string_view(name) == "TRUSTED CERTIFICATE" ||
            std::string_view(name) == "X509 CERTIFICATE") {
            const unsigned char* p = data;
            X509* cert = std::string_view(name) == "TRUSTED CERTIFICATE"
                             ? d2i_X509_AUX(nullptr, &p, len)
                             : d2i_X509(nullptr, &p, len);
            if (cert != nullptr) {
                X509_STORE_add_cert(store, cert); // a duplicate is fine
                X509_free(cert);
            }
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    ERR_clear_error();
}

base::Status add_directory(X509_STORE* store, const std::string& dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec)
        return base::Error(fmt::format("read root certificates {}: {}", dir, ec.message()));
    for (const auto& entry : it) {
        std::error_code fec;
        if (!entry.is_regular_file(fec))
            continue; // follows symbolic links; dangling ones are skipped
        auto data = read_whole(entry.path());
        if (data.ok())
            add_pem_certificates(store, *data);
    }
    return {};
}

} // namespace

RootSources root_sources_from_env() {
    return RootSources{env("SSL_CERT_FILE"), env("SSL_CERT_DIR")};
}

base::Status load_root_certificates(ssl_ctx_st* ctx, const RootSources& sources) {
    if (!sources.cert_file && !sources.cert_dir) {
        if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
            ERR_clear_error();
            return base::Error("read system root certificates");
        }
        return {};
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (sources.cert_file) {
        TARNO_TRY(auto data, read_whole(*sources.cert_file));
        add_pem_certificates(store, data);
    }
    if (sources.cert_dir) {
        std::string_view dirs = *sources.cert_dir;
        for (;;) {
            const auto sep = dirs.find(':');
            TARNO_CHECK(add_directory(store, std::string(dirs.substr(0, sep))));
            if (sep == std::string_view::npos)
                break;
            dirs.remove_prefix(sep + 1);
        }
    }
    return {};
}

} // namespace tarno::transport
