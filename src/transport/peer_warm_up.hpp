#pragma once
// The peer stack's one-time costs, paid on a thread of their own when the host starts rather
// than by the first offer: GStreamer's start, its plugins, the DTLS certificate's key, which
// the first DTLS element of a process generates (150-400 ms), and the first connection's
// set-up of the TLS and SCTP stacks, through one connection between two local peers.

#include <memory>
#include <thread>

namespace tarno::transport {

class PeerStackWarmUp {
public:
    // Starts the work at once; nothing waits for it. A session that comes first simply
    // shares what is ready.
    PeerStackWarmUp();
    // Stops waiting for the connection and waits for the teardown.
    ~PeerStackWarmUp();
    PeerStackWarmUp(const PeerStackWarmUp&) = delete;
    PeerStackWarmUp& operator=(const PeerStackWarmUp&) = delete;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace tarno::transport
