#pragma once
// Writing a whole buffer to a file descriptor, across short writes and EINTR.

#include "base/error.hpp"

#include <string_view>

namespace tarno::base {

base::Status write_all(int fd, std::string_view bytes);

} // namespace tarno::base
