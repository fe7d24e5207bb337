#pragma once
// For tests and benchmarks: the packaged OpenH264 (libopenh264.so.7), opened at run time beside
// the codec this build links, to compare the two. Its own calls stay inside it (RTLD_DEEPBIND),
// whatever the program links. The library stays open for the rest of the process.

#include "base/error.hpp"
#include "media/h264_encoder.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

namespace tarno::media::testing {

inline constexpr const char* kPackagedOpenH264 = "libopenh264.so.7";

inline base::Result<H264Codec> packaged_h264_codec() {
    // AddressSanitizer refuses RTLD_DEEPBIND; the program exports none of the codec's symbols,
    // so the library binds to its own there too.
#if defined(__SANITIZE_ADDRESS__)
    constexpr int kFlags = RTLD_NOW | RTLD_LOCAL;
#else
    constexpr int kFlags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif
    void* lib = ::dlopen(kPackagedOpenH264, kFlags);
    if (lib == nullptr)
        return base::Error(fmt::format("open {}: {}", kPackagedOpenH264, ::dlerror()));
    auto create = reinterpret_cast<int (*)(ISVCEncoder**)>(::dlsym(lib, "WelsCreateSVCEncoder"));
    auto destroy = reinterpret_cast<void (*)(ISVCEncoder*)>(::dlsym(lib, "WelsDestroySVCEncoder"));
    if (create == nullptr || destroy == nullptr)
        return base::Error(fmt::format("{} has no OpenH264 encoder", kPackagedOpenH264));
    return H264Codec{create, destroy, "openh264, packaged (libopenh264.so.7, opened at run time)",
                     false};
}

} // namespace tarno::media::testing
