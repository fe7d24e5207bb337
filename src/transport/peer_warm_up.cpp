#include "transport/peer_warm_up.hpp"

#include <pthread.h>

#include <array>
#include <chrono>

#include "base/log.hpp"
#include "transport/peer_gst.hpp"
#include "transport/peer_session.hpp"

namespace tarno::transport {

namespace {

constexpr const char* kThreadName = "tarno-warm-up";

// Every element a session builds; dtlsdec makes the process's certificate when first made.
constexpr std::array kElements{"webrtcbin", "dtlsdec",    "dtlsenc",   "srtpenc",   "srtpdec",
                               "sctpenc",   "sctpdec",    "nicesrc",   "nicesink",  "rtpbin",
                               "appsrc",    "rtph264pay", "rtpfunnel", "rtpstorage"};

void warm_up() {
    const auto start = std::chrono::steady_clock::now();
    ensure_gst_init();
    for (const char* name : kElements) {
        if (GstElement* e = gst_element_factory_make(name, nullptr))
            gst_object_unref(gst_object_ref_sink(e));
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    log::debug(kPeerTarget, "peer stack ready", {log::field("ms", took.count())});
}

} // namespace

PeerStackWarmUp::PeerStackWarmUp()
    : thread_([] {
          pthread_setname_np(pthread_self(), kThreadName);
          warm_up();
      }) {}

PeerStackWarmUp::~PeerStackWarmUp() {
    thread_.join();
}

} // namespace tarno::transport
