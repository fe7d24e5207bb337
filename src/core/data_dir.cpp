#include "core/data_dir.hpp"

#include "base/utf8.hpp"

#include <cstdlib>
#include <system_error>

namespace tarno::core {

namespace {
constexpr const char* kDataDirVar = "TARNO_DATA_DIR";
constexpr const char* kDefaultDataDir = "./.tarno-host";
} // namespace

std::filesystem::path data_dir_from_value(const std::optional<std::string>& value) {
    if (value && base::valid_utf8(*value))
        return std::filesystem::path(*value);
    return std::filesystem::path(kDefaultDataDir);
}

std::filesystem::path data_dir() {
    const char* value = std::getenv(kDataDirVar);
    return data_dir_from_value(value ? std::optional<std::string>(value) : std::nullopt);
}

base::Status create_data_dir(const std::filesystem::path& dir) {
    // An empty path is the working directory, which exists.
    if (dir.empty())
        return {};
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return base::Error::from_errno(ec.value());
    return {};
}

} // namespace tarno::core
