#include "transport/offer_sdp.hpp"

#include <gtest/gtest.h>

namespace tarno::transport {
namespace {

SdpMedia video(std::vector<SdpAttribute> attributes) {
    return SdpMedia{"video", std::move(attributes)};
}

struct CodecCase {
    std::string name;
    std::vector<SdpMedia> medias;
    std::optional<int> payload; // none: no codec chosen
    std::string profile = "42e01f";
};
std::ostream& operator<<(std::ostream& os, const CodecCase& c) {
    return os << c.name;
}

class OfferedH264 : public testing::TestWithParam<CodecCase> {};

TEST_P(OfferedH264, ChoosesTheEncodersFormat) {
    const auto& c = GetParam();
    const auto codec = offered_h264(OfferSdp{{}, c.medias});
    ASSERT_EQ(codec.has_value(), c.payload.has_value());
    if (codec) {
        EXPECT_EQ(codec->payload, *c.payload);
        EXPECT_EQ(codec->profile_level_id, c.profile);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Offers, OfferedH264,
    testing::Values(
        CodecCase{"no_video", {SdpMedia{"application", {{"rtpmap", "102 H264/90000"}}}}, {}},
        CodecCase{"baseline_mode_1",
                  {video({{"rtpmap", "102 H264/90000"},
                          {"fmtp", "102 level-asymmetry-allowed=1;packetization-mode=1;"
                                   "profile-level-id=42e01f"}})},
                  102},
        CodecCase{"mode_0_only",
                  {video({{"rtpmap", "102 H264/90000"},
                          {"fmtp", "102 packetization-mode=0;profile-level-id=42e01f"}})},
                  {}},
        CodecCase{"no_fmtp", {video({{"rtpmap", "102 H264/90000"}})}, {}},
        CodecCase{"high_profile",
                  {video({{"rtpmap", "100 H264/90000"},
                          {"fmtp", "100 packetization-mode=1;profile-level-id=640c1f"}})},
                  {}},
        CodecCase{"profile_not_hex",
                  {video({{"rtpmap", "100 H264/90000"},
                          {"fmtp", "100 packetization-mode=1;profile-level-id=42zz1f"}})},
                  {}},
        CodecCase{"constrained_baseline_first",
                  {video({{"rtpmap", "96 H264/90000"},
                          {"fmtp", "96 packetization-mode=1;profile-level-id=42001f"},
                          {"rtpmap", "108 H264/90000"},
                          {"fmtp", "108 packetization-mode=1;profile-level-id=42e01f"}})},
                  108},
        CodecCase{"then_payload_102",
                  {video({{"rtpmap", "96 H264/90000"},
                          {"fmtp", "96 packetization-mode=1;profile-level-id=42e01f"},
                          {"rtpmap", "102 H264/90000"},
                          {"fmtp", "102 packetization-mode=1;profile-level-id=42e01f"}})},
                  102},
        CodecCase{"other_baseline",
                  {video({{"rtpmap", "96 H264/90000"},
                          {"fmtp", "96 packetization-mode=1;profile-level-id=42001f"}})},
                  96,
                  "42001f"},
        CodecCase{"any_case",
                  {video({{"rtpmap", "97 h264/90000"},
                          {"fmtp", "97 Packetization-Mode=1; PROFILE-LEVEL-ID=42E01F"}})},
                  97},
        CodecCase{"fmtp_of_another_payload",
                  {video({{"rtpmap", "97 H264/90000"},
                          {"fmtp", "98 packetization-mode=1;profile-level-id=42e01f"}})},
                  {}},
        CodecCase{"first_video_section_only",
                  {video({{"rtpmap", "96 VP8/90000"}}),
                   video({{"rtpmap", "102 H264/90000"},
                          {"fmtp", "102 packetization-mode=1;profile-level-id=42e01f"}})},
                  {}},
        CodecCase{"after_data_section",
                  {SdpMedia{"application", {}},
                   video({{"rtpmap", "102 H264/90000"},
                          {"fmtp", "102 packetization-mode=1;profile-level-id=42e01f"}})},
                  102}),
    [](const auto& info) { return info.param.name; });

constexpr std::string_view kDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

struct ExtensionCase {
    std::string name;
    std::vector<SdpMedia> medias;
    std::optional<unsigned> id; // none: the answer names no such extension
};

TEST(OfferedVideoExtension, ReadsTheIdOfTheFirstVideoSection) {
    const std::string uri(kDelayUri);
    auto extmap = [&](const std::string& value) { return SdpAttribute{"extmap", value}; };
    const std::vector<ExtensionCase> cases = {
        {"plain", {video({extmap("5 " + uri)})}, 5},
        {"sendrecv", {video({extmap("5/sendrecv " + uri)})}, 5},
        {"recvonly", {video({extmap("5/recvonly " + uri)})}, 5},
        // The offerer only sends it: nothing for the host to send.
        {"sendonly", {video({extmap("5/sendonly " + uri)})}, std::nullopt},
        {"inactive", {video({extmap("5/inactive " + uri)})}, std::nullopt},
        {"with_attributes", {video({extmap("5 " + uri + " x=1")})}, 5},
        {"among_others",
         {video({extmap("2 urn:ietf:params:rtp-hdrext:toffset"),
                 {"rtpmap", "102 H264/90000"},
                 extmap("12 " + uri)})},
         12},
        {"other_uri", {video({extmap("5 urn:ietf:params:rtp-hdrext:toffset")})}, std::nullopt},
        {"longer_uri", {video({extmap("5 " + uri + "-v2")})}, std::nullopt},
        {"uri_only_as_attribute",
         {video({extmap("5 urn:ietf:params:rtp-hdrext:encrypt " + uri)})},
         std::nullopt},
        {"absent", {video({{"rtpmap", "102 H264/90000"}})}, std::nullopt},
        {"no_uri", {video({extmap("5")})}, std::nullopt},
        {"id_0", {video({extmap("0 " + uri)})}, std::nullopt},
        {"id_1", {video({extmap("1 " + uri)})}, 1},
        {"id_14", {video({extmap("14 " + uri)})}, 14},
        {"id_15_reserved", {video({extmap("15 " + uri)})}, std::nullopt},
        {"id_16", {video({extmap("16 " + uri)})}, 16},
        {"id_255", {video({extmap("255 " + uri)})}, 255},
        {"id_256", {video({extmap("256 " + uri)})}, std::nullopt},
        {"id_overflows", {video({extmap("4294967301 " + uri)})}, std::nullopt},
        {"id_negative", {video({extmap("-5 " + uri)})}, std::nullopt},
        {"id_not_numeric", {video({extmap("five " + uri)})}, std::nullopt},
        {"id_trailing_text", {video({extmap("5x " + uri)})}, std::nullopt},
        {"id_empty_before_direction", {video({extmap("/sendrecv " + uri)})}, std::nullopt},
        {"audio_section_first",
         {SdpMedia{"audio", {extmap("3 " + uri)}}, video({extmap("7 " + uri)})},
         7},
        {"only_in_audio", {SdpMedia{"audio", {extmap("3 " + uri)}}, video({})}, std::nullopt},
        {"second_video_ignored", {video({}), video({extmap("5 " + uri)})}, std::nullopt},
        {"first_video_wins", {video({extmap("4 " + uri)}), video({extmap("5 " + uri)})}, 4},
        {"no_video", {SdpMedia{"application", {extmap("5 " + uri)}}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(offered_video_extension(OfferSdp{{}, c.medias}, kDelayUri), c.id);
    }
}

struct FingerprintCase {
    std::string value;
    std::optional<OfferedFingerprint> expected;
};

TEST(ParseFingerprint, ReadsAlgorithmAndDigest) {
    const std::vector<FingerprintCase> cases = {
        {"sha-256 AB:cd:01", OfferedFingerprint{"sha-256", {0xab, 0xcd, 0x01}}},
        {"SHA-1 0A", OfferedFingerprint{"sha-1", {0x0a}}},
        {"sha-256 AB CD", OfferedFingerprint{"sha-256", {0xab, 0xcd}}},
        {"sha-256", std::nullopt},
        {"sha-256 ", std::nullopt},
        {"sha-256 ABC", std::nullopt},
        {"sha-256 AB:CG", std::nullopt},
        {"sha-256 AB;CD", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto parsed = parse_fingerprint(c.value);
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->algorithm, c.expected->algorithm);
            EXPECT_EQ(parsed->digest, c.expected->digest);
        }
    }
}

TEST(OfferedFingerprints, SessionLevelFirstAndUnreadableKept) {
    const OfferSdp offer{{{"fingerprint", "sha-256 01:02"}, {"group", "BUNDLE 0"}},
                         {SdpMedia{"video", {{"fingerprint", "garbage"}}},
                          SdpMedia{"application", {{"fingerprint", "sha-1 03"}}}}};
    const auto offered = offered_fingerprints(offer);
    ASSERT_EQ(offered.size(), 3u);
    EXPECT_EQ(offered[0].algorithm, "sha-256");
    EXPECT_EQ(offered[0].digest, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(offered[1].algorithm, "unreadable");
    EXPECT_TRUE(offered[1].digest.empty());
    EXPECT_EQ(offered[2].algorithm, "sha-1");
    EXPECT_TRUE(offered_fingerprints(OfferSdp{}).empty());
}

} // namespace
} // namespace tarno::transport
