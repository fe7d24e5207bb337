#include "core/identity.hpp"

#include "base/text_forms.hpp"
#include "core/pem.hpp"
#include "core/test_support.hpp"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

namespace tarno::core {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct Output {
    int status;
    std::string text;
};

// Runs a shell command (the openssl tool) and collects its standard output.
Output run(const std::string& command) {
    Output out{-1, {}};
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
        out.text.append(buf, n);
    const int status = ::pclose(pipe);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

mode_t file_mode(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// A seed-and-public-key (version 2) document for the key of `id`, with LF line ends.
std::string v2_key_pem(const Identity& id) {
    const Bytes& v1 = id.key_der; // 16 bytes of header, then the 32-byte seed
    Bytes v2 = {0x30, 0x51, 0x02, 0x01, 0x01};
    v2.insert(v2.end(), v1.begin() + 5, v1.end());
    v2.insert(v2.end(), {0x81, 0x21, 0x00});
    v2.insert(v2.end(), id.public_key.begin(), id.public_key.end());
    std::string pem = der_to_pem("PRIVATE KEY", v2);
    std::erase(pem, '\r');
    return pem;
}

class IdentityFiles : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path cert = tmp.path() / "cert.pem";
    fs::path key = tmp.path() / "key.pem";
};

TEST_F(IdentityFiles, FirstStartWritesBothFilesAndTheSecondReadsThem) {
    auto first = load_or_create_identity(tmp.path());
    ASSERT_TRUE(first.ok()) << first.error().full();
    EXPECT_EQ(read_file(cert), first->cert_pem);
    EXPECT_EQ(read_file(key), first->key_pem);
    EXPECT_EQ(file_mode(key), 0600u);
    EXPECT_EQ(file_mode(cert), 0644u);
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2)
        << "no temporary file is left behind";

    // Both texts are CRLF PEM with 64-character body lines.
    for (const std::string& pem : {first->cert_pem, first->key_pem}) {
        EXPECT_TRUE(pem.ends_with("-----\r\n"));
        EXPECT_EQ(pem.find("\n"), pem.find("\r\n") + 1);
        EXPECT_EQ(pem.find('\n', pem.find('\n') + 1) - pem.find('\n') - 1, 65u) << pem;
    }
    EXPECT_TRUE(first->key_pem.starts_with("-----BEGIN PRIVATE KEY-----\r\n"));
    EXPECT_TRUE(first->cert_pem.starts_with("-----BEGIN CERTIFICATE-----\r\n"));

    auto second = load_or_create_identity(tmp.path());
    ASSERT_TRUE(second.ok()) << second.error().full();
    EXPECT_EQ(second->fingerprint, first->fingerprint);
    EXPECT_EQ(second->public_key, first->public_key);
    EXPECT_EQ(second->cert_der, first->cert_der);
    EXPECT_EQ(second->key_der, first->key_der);
    EXPECT_EQ(host_id_from_fingerprint(second->fingerprint),
              host_id_from_fingerprint(first->fingerprint));
}

TEST_F(IdentityFiles, LoadOrCreateCases) {
    auto a = generate_identity("tarno-host");
    auto b = generate_identity("tarno-host");
    ASSERT_TRUE(a.ok() && b.ok());
    const std::string garbage_key =
        "-----BEGIN PRIVATE KEY-----\nAAECAw==\n-----END PRIVATE KEY-----\n";

    enum class Expect { Loaded, Regenerated, Failed };
    const struct {
        const char* what;
        std::optional<std::string> cert_text, key_text;
        mode_t key_mode;
        Expect expect;
        std::string error;
    } cases[] = {
        {"cert only", a->cert_pem, std::nullopt, 0600, Expect::Regenerated, ""},
        {"key only", std::nullopt, a->key_pem, 0600, Expect::Regenerated, ""},
        {"both", a->cert_pem, a->key_pem, 0600, Expect::Loaded, ""},
        {"key readable by others", a->cert_pem, a->key_pem, 0644, Expect::Loaded, ""},
        {"version 2 key, LF lines", a->cert_pem, v2_key_pem(*a), 0600, Expect::Loaded, ""},
        {"key of another identity", a->cert_pem, b->key_pem, 0600, Expect::Loaded, ""},
        {"garbage key", a->cert_pem, garbage_key, 0600, Expect::Failed,
         "load ed25519 key to derive pubkey: invalid encoding"},
        {"key not base64", a->cert_pem, "not a key", 0600, Expect::Failed, ""},
        {"cert not UTF-8", "\xff\xfe", a->key_pem, 0600, Expect::Failed,
         "invalid data: file is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(cert);
        fs::remove(key);
        if (c.cert_text)
            write_file(cert, *c.cert_text);
        if (c.key_text) {
            write_file(key, *c.key_text);
            fs::permissions(key, static_cast<fs::perms>(c.key_mode));
        }

        auto id = load_or_create_identity(tmp.path());
        switch (c.expect) {
        case Expect::Failed:
            ASSERT_FALSE(id.ok());
            if (!c.error.empty()) {
                EXPECT_EQ(id.error().chain(), std::vector<std::string>{c.error});
            }
            EXPECT_EQ(read_file(cert), *c.cert_text) << "nothing is written";
            EXPECT_EQ(read_file(key), *c.key_text);
            break;
        case Expect::Loaded:
            ASSERT_TRUE(id.ok()) << id.error().full();
            EXPECT_EQ(id->fingerprint, a->fingerprint) << "the fingerprint comes from the cert";
            EXPECT_EQ(id->public_key, *c.key_text == b->key_pem ? b->public_key : a->public_key)
                << "the public key comes from the key";
            EXPECT_EQ(id->key_pem, *c.key_text);
            EXPECT_EQ(read_file(cert), *c.cert_text);
            EXPECT_EQ(read_file(key), *c.key_text);
            EXPECT_EQ(file_mode(key), 0600u);
            break;
        case Expect::Regenerated:
            ASSERT_TRUE(id.ok()) << id.error().full();
            EXPECT_NE(id->fingerprint, a->fingerprint);
            EXPECT_NE(id->public_key, a->public_key);
            EXPECT_EQ(read_file(cert), id->cert_pem);
            EXPECT_EQ(read_file(key), id->key_pem);
            EXPECT_EQ(file_mode(key), 0600u);
            break;
        }
    }
}

TEST_F(IdentityFiles, WriteFailureIsTheOsError) {
    auto id = load_or_create_identity(tmp.path() / "missing");
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().chain(),
              std::vector<std::string>{"No such file or directory (os error 2)"});
}

TEST_F(IdentityFiles, AnyBase64CertificateBodyLoads) {
    auto a = generate_identity("tarno-host");
    ASSERT_TRUE(a.ok());
    auto id = identity_from_pem("-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n",
                                a->key_pem);
    ASSERT_TRUE(id.ok()) << id.error().full();
    EXPECT_EQ(id->cert_der, (Bytes{0, 1, 2}));
    EXPECT_EQ(id->fingerprint, sha256_fingerprint(Bytes{0, 1, 2}));
    EXPECT_EQ(base::hex_lower(sha256_fingerprint(Bytes{})),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(IdentityFiles, OpensslAgreesOnTheGeneratedCertificateAndKey) {
    auto id = load_or_create_identity(tmp.path());
    ASSERT_TRUE(id.ok()) << id.error().full();

    auto digest =
        run("openssl x509 -in " + quoted(cert) + " -outform DER | openssl dgst -sha256 -r");
    ASSERT_EQ(digest.status, 0);
    EXPECT_EQ(digest.text.substr(0, 64), base::hex_lower(id->fingerprint));

    auto text = run("openssl x509 -in " + quoted(cert) + " -noout -text");
    ASSERT_EQ(text.status, 0);
    for (const char* expected :
         {"Version: 3 (0x2)", "Signature Algorithm: ED25519", "Issuer: CN = tarno-host",
          "Subject: CN = tarno-host", "Not Before: Jan  1 00:00:00 1975 GMT",
          "Not After : Jan  1 00:00:00 4096 GMT", "Public Key Algorithm: ED25519",
          "X509v3 Subject Alternative Name: \n                DNS:tarno-host\n"}) {
        EXPECT_NE(text.text.find(expected), std::string::npos) << expected << "\n" << text.text;
    }
    auto asn1 = run("openssl asn1parse -in " + quoted(cert));
    EXPECT_NE(asn1.text.find("UTF8STRING        :tarno-host"), std::string::npos) << asn1.text;

    // The certificate carries the key's public half and is signed by it.
    auto from_cert = run("openssl x509 -in " + quoted(cert) + " -noout -pubkey");
    auto from_key = run("openssl pkey -in " + quoted(key) + " -pubout");
    EXPECT_EQ(from_cert.text, from_key.text);
    EXPECT_EQ(run("openssl verify -check_ss_sig -partial_chain -CAfile " + quoted(cert) + " " +
                  quoted(cert) + " 2>&1")
                  .status,
              0);
    auto raw_public = run("openssl pkey -in " + quoted(key) + " -pubout -outform DER");
    ASSERT_EQ(raw_public.text.size(), 44u);
    EXPECT_EQ(raw_public.text.substr(12),
              std::string(id->public_key.begin(), id->public_key.end()));
}

TEST_F(IdentityFiles, SignaturesVerifyWithOpenssl) {
    auto id = load_or_create_identity(tmp.path());
    ASSERT_TRUE(id.ok()) << id.error().full();
    const auto pub = tmp.path() / "pub.pem";
    ASSERT_EQ(run("openssl x509 -in " + quoted(cert) + " -noout -pubkey > " + quoted(pub)).status,
              0);

    // The openssl tool cannot take an empty message; the RFC 8032 vector covers that one.
    for (std::string_view message :
         {std::string_view("c"), std::string_view("nonce-\x00\x01\x02\xff", 10)}) {
        auto sig = sign_challenge(*id, Bytes(message.begin(), message.end()));
        ASSERT_TRUE(sig.ok()) << sig.error().full();
        write_file(tmp.path() / "msg", message);
        write_file(tmp.path() / "sig",
                   std::string_view(reinterpret_cast<const char*>(sig->data()), sig->size()));
        const std::string verify = "openssl pkeyutl -verify -pubin -inkey " + quoted(pub) +
                                   " -rawin -in " + quoted(tmp.path() / "msg") + " -sigfile " +
                                   quoted(tmp.path() / "sig") + " >/dev/null 2>&1";
        EXPECT_EQ(run(verify).status, 0) << message;
        write_file(tmp.path() / "msg", std::string(message) + "x");
        EXPECT_NE(run(verify).status, 0) << "a changed message must not verify";
    }

    Identity broken = *id;
    broken.key_der = {0x30, 0x00};
    auto sig = sign_challenge(broken, Bytes{1});
    ASSERT_FALSE(sig.ok());
    EXPECT_EQ(sig.error().display(), "load ed25519 key: invalid encoding");
}

TEST(IdentityGeneration, SubjectAlternativeNameFollowsTheName) {
    TempDir tmp;
    const struct {
        const char* name;
        const char* san; // nullptr: generation fails
    } cases[] = {
        {"tarno-host", "DNS:tarno-host"},
        {"192.168.1.20", "IP Address:192.168.1.20"},
        {"::1", "IP Address:0:0:0:0:0:0:0:1"},
        {"h\xc3\xb6st", nullptr},
    };
    for (const auto& c : cases) {
        auto id = generate_identity(c.name);
        if (!c.san) {
            ASSERT_FALSE(id.ok()) << c.name;
            EXPECT_EQ(id.error().chain().size(), 1u);
            continue;
        }
        ASSERT_TRUE(id.ok()) << c.name << ": " << id.error().full();
        write_file(tmp.path() / "c.pem", id->cert_pem);
        auto san =
            run("openssl x509 -in " + quoted(tmp.path() / "c.pem") + " -noout -ext subjectAltName");
        EXPECT_NE(san.text.find(std::string("\n    ") + c.san + "\n"), std::string::npos)
            << san.text;
    }
}

TEST(HostId, FromTheFirstFourFingerprintBytes) {
    const struct {
        std::array<std::uint8_t, 4> head;
        std::uint32_t id;
        const char* shown;
    } cases[] = {
        {{0xFF, 0xFF, 0xFF, 0xFF}, 294'967'295, "294 967 295"},
        {{0x00, 0x00, 0x00, 0x00}, 0, "000 000 000"},
        {{0x00, 0x00, 0x00, 0x07}, 7, "000 000 007"},
        {{0x3B, 0x9A, 0xC9, 0xFF}, 999'999'999, "999 999 999"},
        {{0x3B, 0x9A, 0xCA, 0x00}, 0, "000 000 000"},
        {{0x12, 0x34, 0x56, 0x78}, 305'419'896, "305 419 896"},
    };
    for (const auto& c : cases) {
        Fingerprint fp{};
        std::fill(fp.begin() + 4, fp.end(), 0xEE); // the rest must not matter
        std::copy(c.head.begin(), c.head.end(), fp.begin());
        EXPECT_EQ(host_id_from_fingerprint(fp), c.id);
        EXPECT_EQ(base::format_triplet(host_id_from_fingerprint(fp)), c.shown);
    }

    Fingerprint zero{};
    EXPECT_EQ(base::hex_lower(zero), std::string(64, '0'));
    EXPECT_EQ(base::colon_hex(zero).size(), 95u);
}

} // namespace
} // namespace tarno::core
