// libFuzzer target: what set-up reads from an offer (the H.264 format, the certificate
// fingerprints), after the offer rewrite, as set-up does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "transport/bundle_credentials.hpp"
#include "transport/offer_sdp.hpp"

using namespace tarno::transport;

namespace {

// The offer's attributes by the SDP parser's rules: one line each, "a=key:value" (a flag has
// an empty value), and a section for every "m=" line, named by its first word.
OfferSdp read_offer(std::string_view text) {
    OfferSdp offer;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.size() < 2 || line[1] != '=')
            continue;
        const std::string_view value = line.substr(2);
        if (line[0] == 'm') {
            offer.medias.push_back(SdpMedia{std::string(value.substr(0, value.find(' '))), {}});
        } else if (line[0] == 'a') {
            auto colon = value.find(':');
            SdpAttribute a{std::string(value.substr(0, colon)),
                           colon == std::string_view::npos ? ""
                                                           : std::string(value.substr(colon + 1))};
            (offer.medias.empty() ? offer.attributes : offer.medias.back().attributes)
                .push_back(std::move(a));
        }
    }
    return offer;
}

bool is_rtpmap_payload(const SdpMedia& media, int payload) {
    for (const auto& a : media.attributes)
        if (a.key == "rtpmap" && std::atoi(a.value.c_str()) == payload)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const OfferSdp offer = read_offer(bundle_ice_credentials(input));

    // A chosen format is baseline-compatible, in lower-case hex, and one the first video
    // section maps.
    if (auto codec = offered_h264(offer)) {
        FUZZ_CHECK(codec->profile_level_id.size() == 6);
        FUZZ_CHECK(codec->profile_level_id.starts_with("42"));
        FUZZ_CHECK(codec->profile_level_id.find_first_not_of("0123456789abcdef") ==
                   std::string::npos);
        const SdpMedia* first_video = nullptr;
        for (const auto& m : offer.medias)
            if (!first_video && m.media == "video")
                first_video = &m;
        FUZZ_CHECK(first_video && is_rtpmap_payload(*first_video, codec->payload));
    }

    // One entry per a=fingerprint; a readable one has a lower-case algorithm and a digest.
    std::size_t named = 0;
    for (const auto& a : offer.attributes)
        named += a.key == "fingerprint";
    for (const auto& m : offer.medias)
        for (const auto& a : m.attributes)
            named += a.key == "fingerprint";
    const auto fingerprints = offered_fingerprints(offer);
    FUZZ_CHECK(fingerprints.size() == named);
    for (const auto& f : fingerprints) {
        if (f.algorithm == "unreadable")
            continue;
        FUZZ_CHECK(!f.digest.empty());
        for (char c : f.algorithm)
            FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    }
    return 0;
}
