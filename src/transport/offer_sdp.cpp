#include "transport/offer_sdp.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "base/text_forms.hpp"

namespace tarno::transport {

using base::lower_case;

std::string fmtp_param(const std::string& fmtp, const std::string& name) {
    // "102 a=1;packetization-mode=1;profile-level-id=42e01f"
    auto space = fmtp.find(' ');
    std::string params = space == std::string::npos ? fmtp : fmtp.substr(space + 1);
    std::size_t pos = 0;
    while (pos <= params.size()) {
        auto end = params.find(';', pos);
        auto item = params.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        auto start = item.find_first_not_of(' ');
        if (start != std::string::npos)
            item = item.substr(start);
        auto eq = item.find('=');
        if (eq != std::string::npos && lower_case(item.substr(0, eq)) == name)
            return item.substr(eq + 1);
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    return {};
}

std::optional<OfferedCodec> offered_h264(const OfferSdp& sdp) {
    std::optional<OfferedCodec> best;
    for (const SdpMedia& media : sdp.medias) {
        if (media.media != "video")
            continue;
        for (const SdpAttribute& a : media.attributes) {
            if (a.key != "rtpmap")
                continue;
            const std::string& rtpmap = a.value;
            auto space = rtpmap.find(' ');
            if (space == std::string::npos ||
                lower_case(rtpmap.substr(space + 1)).rfind("h264/90000", 0) != 0)
                continue;
            int pt = std::atoi(rtpmap.c_str());
            std::string fmtp;
            for (const SdpAttribute& f : media.attributes) {
                if (f.key == "fmtp" && std::atoi(f.value.c_str()) == pt)
                    fmtp = f.value;
            }
            auto profile = lower_case(fmtp_param(fmtp, "profile-level-id"));
            if (fmtp_param(fmtp, "packetization-mode") != "1" || profile.size() != 6 ||
                profile.rfind("42", 0) != 0 ||
                profile.find_first_not_of("0123456789abcdef") != std::string::npos)
                continue;
            // Constrained Baseline (what the encoder makes) first, then payload type 102.
            auto rank = [](const OfferedCodec& c) {
                return (c.profile_level_id == "42e01f" ? 2 : 0) + (c.payload == 102 ? 1 : 0);
            };
            OfferedCodec candidate{pt, profile};
            if (!best || rank(candidate) > rank(*best))
                best = candidate;
        }
        break; // one video section
    }
    return best;
}

std::optional<unsigned> offered_video_extension(const OfferSdp& sdp, std::string_view uri) {
    for (const SdpMedia& media : sdp.medias) {
        if (media.media != "video")
            continue;
        for (const SdpAttribute& a : media.attributes) {
            // "ID[/direction] URI [attributes]"
            if (a.key != "extmap")
                continue;
            std::string_view value = a.value;
            const auto space = value.find(' ');
            if (space == std::string_view::npos)
                continue;
            std::string_view rest = value.substr(space + 1);
            if (rest.substr(0, rest.find(' ')) != uri)
                continue;
            std::string_view id = value.substr(0, std::min(space, value.find('/')));
            // The direction is the offerer's: one that never receives it gets none.
            std::string_view direction = value.substr(0, space).substr(id.size());
            if (direction == "/sendonly" || direction == "/inactive")
                return std::nullopt;
            unsigned n = 0;
            auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
            if (ec != std::errc{} || end != id.data() + id.size() || n == 0 || n == 15 || n > 255)
                return std::nullopt;
            return n;
        }
        break; // one video section
    }
    return std::nullopt;
}

std::optional<OfferedFingerprint> parse_fingerprint(std::string_view value) {
    auto space = value.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    OfferedFingerprint f{lower_case(std::string(value.substr(0, space))), {}};
    std::string hex;
    for (char c : value.substr(space + 1))
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex += c;
        else if (c != ':' && c != ' ')
            return std::nullopt;
    if (hex.empty() || hex.size() % 2)
        return std::nullopt;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        f.digest.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return f;
}

std::vector<OfferedFingerprint> offered_fingerprints(const OfferSdp& sdp) {
    std::vector<OfferedFingerprint> out;
    auto take = [&](const std::string& v) {
        if (auto f = parse_fingerprint(v))
            out.push_back(std::move(*f));
        else
            out.push_back(OfferedFingerprint{"unreadable", {}});
    };
    for (const SdpAttribute& a : sdp.attributes) {
        if (a.key == "fingerprint")
            take(a.value);
    }
    for (const SdpMedia& media : sdp.medias) {
        for (const SdpAttribute& a : media.attributes) {
            if (a.key == "fingerprint")
                take(a.value);
        }
    }
    return out;
}

} // namespace tarno::transport
