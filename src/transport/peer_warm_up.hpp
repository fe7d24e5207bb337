#pragma once
// The peer stack's one-time costs, paid on a thread of their own when the host starts rather
// than by the first offer: GStreamer's start, its plugins, and above all the DTLS
// certificate's key, which the first DTLS element of a process generates (150-400 ms).

#include <thread>

namespace tarno::transport {

class PeerStackWarmUp {
public:
    // Starts the work at once; nothing waits for it. A session that comes first simply
    // shares what is ready.
    PeerStackWarmUp();
    // Waits for the work to finish.
    ~PeerStackWarmUp();
    PeerStackWarmUp(const PeerStackWarmUp&) = delete;
    PeerStackWarmUp& operator=(const PeerStackWarmUp&) = delete;

private:
    std::thread thread_;
};

} // namespace tarno::transport
