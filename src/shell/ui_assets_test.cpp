#include "shell/ui_assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

namespace tarno::shell {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(UiAssets, EveryEntryDecompressesToTheBuiltFile) {
    const auto assets = embedded_ui_assets();
    std::set<std::string> built;
    for (const auto& e : fs::recursive_directory_iterator(TARNO_UI_DIST))
        if (e.is_regular_file())
            built.insert("/" + fs::relative(e.path(), TARNO_UI_DIST).generic_string());
    std::set<std::string> stored;
    for (const auto& entry : assets.iter()) {
        stored.insert(std::string(entry.path));
        auto plain = assets.get(entry.path);
        ASSERT_TRUE(plain) << entry.path;
        EXPECT_EQ(*plain, read_file(fs::path(TARNO_UI_DIST) / entry.path.substr(1))) << entry.path;
        EXPECT_LT(entry.stored.size(), plain->size()) << entry.path;
    }
    EXPECT_EQ(stored, built);
    ASSERT_EQ(stored.size(), 4u);

    // The document names exactly the stored script and stylesheet, with content tags.
    auto doc = assets.get("/index.html");
    ASSERT_TRUE(doc);
    const std::string html(doc->begin(), doc->end());
    const std::regex tagged(R"(/assets/index-[A-Za-z0-9_-]{8}\.(js|css))");
    int named = 0;
    for (std::sregex_iterator m(html.begin(), html.end(), tagged), end; m != end; ++m, ++named)
        EXPECT_TRUE(stored.count(m->str())) << m->str();
    EXPECT_EQ(named, 2);
}

TEST(UiAssets, LookupIsExact) {
    const auto assets = embedded_ui_assets();
    for (const char* miss : {"index.html", "/INDEX.html", "/Index.html", "/assets/", "/assets",
                             "//index.html", "/index.html?x=1", "/index.htm", ""})
        EXPECT_FALSE(assets.get(miss)) << miss;
    EXPECT_TRUE(assets.get("/index.html"));
}

TEST(UiAssets, ScriptHashIsTheSha256OfTheBundle) {
    const auto assets = embedded_ui_assets();
    std::optional<std::vector<std::uint8_t>> script;
    for (const auto& e : assets.iter())
        if (e.path.ends_with(".js"))
            script = assets.get(e.path);
    ASSERT_TRUE(script);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(script->data(), script->size(), digest);
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, sizeof digest);
    const std::string expected = "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
    ASSERT_EQ(expected.size(), 53u);

    for (const char* page : {"/index.html", "/assets/whatever.js", "/not-there"}) {
        auto hashes = assets.csp_hashes(page);
        ASSERT_EQ(hashes.size(), 1u) << page;
        EXPECT_EQ(hashes[0].kind, CspHashKind::script);
        EXPECT_EQ(hashes[0].source, expected);
    }
}

TEST(UiAssets, BrokenStreamGivesNone) {
    static const std::uint8_t kGarbage[] = {0xff, 0xff, 0xff, 0x00, 0x12};
    static const AssetEntry kEntries[] = {{"/x", {kGarbage, sizeof kGarbage}}};
    UiAssets assets(kEntries, {});
    EXPECT_FALSE(assets.get("/x"));
}

} // namespace
} // namespace tarno::shell
