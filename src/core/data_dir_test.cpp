#include "core/data_dir.hpp"

#include "core/identity.hpp"
#include "core/test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tarno::core {
namespace {

TEST(DataDir, ResolvesFromTheVariableValue) {
    const struct {
        std::optional<std::string> value;
        std::string expected;
    } cases[] = {
        {std::nullopt, "./.tarno-host"},   {"", ""}, // set but empty: the working directory itself
        {"/srv/tarno", "/srv/tarno"},      {"rel/dir/", "rel/dir/"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},    {"bad\xff", "./.tarno-host"},
        {"\xed\xa0\x80", "./.tarno-host"}, // an encoded surrogate is not valid UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(data_dir_from_value(c.value).string(), c.expected) << c.expected;
    }
}

TEST(DataDir, ReadsTheEnvironment) {
    const char* saved = std::getenv("TARNO_DATA_DIR");
    const std::optional<std::string> restore =
        saved ? std::optional<std::string>(saved) : std::nullopt;

    ::setenv("TARNO_DATA_DIR", "", 1);
    EXPECT_EQ(data_dir().string(), "");
    ::setenv("TARNO_DATA_DIR", "/tmp/x", 1);
    EXPECT_EQ(data_dir().string(), "/tmp/x");
    ::unsetenv("TARNO_DATA_DIR");
    EXPECT_EQ(data_dir().string(), "./.tarno-host");

    if (restore)
        ::setenv("TARNO_DATA_DIR", restore->c_str(), 1);
}

TEST(DataDir, CreatesMissingParentsAndReportsTheOsError) {
    TempDir tmp;
    const auto nested = tmp.path() / "a" / "b" / "c";
    ASSERT_TRUE(create_data_dir(nested).ok());
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    EXPECT_TRUE(create_data_dir(nested).ok()) << "an existing directory is fine";
    EXPECT_TRUE(create_data_dir("").ok());

    std::ofstream(tmp.path() / "file") << "x";
    auto blocked = create_data_dir(tmp.path() / "file" / "sub");
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().chain().size(), 1u) << "no context phrase of our own";
    EXPECT_NE(blocked.error().display().find("os error"), std::string::npos);
}

TEST(DataDir, EmptyValuePutsTheIdentityInTheWorkingDirectory) {
    TempDir tmp;
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(tmp.path());
    const auto dir = data_dir_from_value(std::string());
    auto id = load_or_create_identity(dir);
    std::filesystem::current_path(cwd);

    ASSERT_TRUE(id.ok()) << id.error().full();
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "cert.pem"));
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "key.pem"));
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / ".tarno-host"));
}

} // namespace
} // namespace tarno::core
