#pragma once
// Where the host keeps its identity files and trust store.

#include "base/error.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tarno::core {

// TARNO_DATA_DIR when it is set (even empty, which names the working directory) and
// valid UTF-8; otherwise "./.tarno-host". Nothing is created.
std::filesystem::path data_dir();

// The same rule on the variable's value; nullopt means unset.
std::filesystem::path data_dir_from_value(const std::optional<std::string>& value);

// Creates the directory and every missing parent; an existing one is fine. The error is
// the operating system's, without a context phrase.
base::Status create_data_dir(const std::filesystem::path& dir);

} // namespace tarno::core
