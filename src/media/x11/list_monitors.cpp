#include "media/monitors.hpp"
#include "media/x11/randr_monitors.hpp"

#include <fmt/format.h>

namespace tarno::media {

base::Result<std::vector<Monitor>> list_monitors() {
    auto conn = x11::Connection::open();
    if (!conn)
        return base::Error(fmt::format("enumerate monitors: {}", conn.error().display()));
    auto monitors = x11::query_monitors(*conn);
    if (!monitors)
        return base::Error(fmt::format("enumerate monitors: {}", monitors.error().display()));
    return monitors;
}

} // namespace tarno::media
