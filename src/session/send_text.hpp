#pragma once
// How a handler answers on its own channel: one text message, sent before it returns.

#include <functional>
#include <string>

#include "base/error.hpp"
#include "transport/data_channel.hpp"

namespace tarno::session {

using SendText = std::function<base::Status(std::string)>;

inline SendText send_on(transport::DataChannel channel) {
    return [channel = std::move(channel)](std::string text) mutable {
        return channel.send_text(std::move(text));
    };
}

} // namespace tarno::session
