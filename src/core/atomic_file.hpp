#pragma once
// Whole-file replacement that a crash cannot leave half done.

#include "base/error.hpp"

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace tarno::core {

// Writes `content` to a new file beside `path` that has `mode` from the start, flushes it
// to disk, renames it over `path` and flushes the directory. Readers see the old file or
// the new one, never a part. Errors are the operating system's, without a context phrase.
base::Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                               mode_t mode);

} // namespace tarno::core
