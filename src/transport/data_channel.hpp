#pragma once
// One data channel of a peer session, as a cheap shared handle.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/task.hpp"

namespace tarno::transport {

// The client's channels, in the order they are collected.
inline constexpr std::array<std::string_view, 6> kChannelLabels = {"auth",  "ctrl", "clip",
                                                                   "files", "chat", "meta"};

struct ChannelMessage {
    std::vector<std::uint8_t> data;
    bool binary = false;
};

class DataChannel {
public:
    // Runs to completion before the channel's next message is handed over.
    using Handler = std::function<base::Task<void>(ChannelMessage)>;

    struct Impl;
    explicit DataChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    const std::string& label() const;
    // One text message.
    base::Status send_text(std::string text);
    // Replaces any earlier handler (or the auth inbox). Messages that arrive while no handler
    // is set are not delivered.
    void set_message_handler(Handler handler);

    // What closing the session needs: the bytes still queued for sending, whether the channel
    // is open or fully closed, starting its close, and ending delivery to the handler (or
    // inbox) so that its task ends.
    std::uint64_t buffered_amount() const;
    bool is_open() const;
    bool is_closed() const;
    void close();
    void end_delivery();

private:
    std::shared_ptr<Impl> impl_;
};

struct DataChannels {
    DataChannel auth;
    DataChannel ctrl;
    DataChannel clip;
    DataChannel files;
    DataChannel chat;
    DataChannel meta;
};

} // namespace tarno::transport
