#pragma once
// Tells when any client of the X display warps the pointer (core WarpPointer, XInput 2's
// XIWarpPointer). A warp moves no device, so no raw motion follows it, and its motion event
// goes only to the window under the pointer: a client watching the root does not see it.
// The RECORD extension reports the requests themselves.

#include "media/x11/connection.hpp"

#include <cstdint>
#include <optional>

namespace tarno::media::x11 {

class WarpWatch {
public:
    // On a connection of its own; none when the server has no RECORD or refuses it.
    static std::optional<WarpWatch> open(std::optional<std::uint8_t> xinput_opcode);

    // Readable when a report came; take() reads it.
    int fd() const { return xcb_get_file_descriptor(conn_.get()); }

    // True when a client warped the pointer since the last call. Never waits.
    bool take();

    // The server ended the recording or the connection broke: fd() stays readable for
    // good, so the watch must be dropped.
    bool ended() const { return ended_ || conn_.has_error(); }

private:
    WarpWatch(Connection conn, unsigned int sequence)
        : conn_(std::move(conn)), sequence_(sequence) {}

    Connection conn_; // blocked for anything else once the recording is on
    unsigned int sequence_;
    bool ended_ = false;
};

} // namespace tarno::media::x11
