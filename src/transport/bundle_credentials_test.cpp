#include "transport/bundle_credentials.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

namespace tarno::transport {
namespace {

std::string sdp(std::initializer_list<std::string_view> lines, std::string_view end = "\r\n") {
    std::string out;
    for (auto l : lines)
        out.append(l).append(end);
    return out;
}

constexpr std::string_view kHead = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";

struct Case {
    std::string name;
    std::string offer;
    std::string expected; // empty: unchanged
};
std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.name;
}

class BundleCredentials : public testing::TestWithParam<Case> {};

TEST_P(BundleCredentials, Rewrites) {
    const auto& c = GetParam();
    const std::string offer = std::string(kHead) + c.offer;
    const std::string expected = c.expected.empty() ? offer : std::string(kHead) + c.expected;
    const std::string once = bundle_ice_credentials(offer);
    EXPECT_EQ(once, expected);
    EXPECT_EQ(bundle_ice_credentials(once), once); // a rewritten offer needs nothing more
}

INSTANTIATE_TEST_SUITE_P(
    Offers, BundleCredentials,
    testing::Values(
        Case{"PerSectionCredentialsTakeTheTagsAndLoseTheirCandidates",
             sdp({"a=group:BUNDLE 0 1", "m=video 9 UDP/TLS/RTP/SAVPF 102", "c=IN IP4 0.0.0.0",
                  "a=mid:0", "a=ice-ufrag:aaaa", "a=ice-pwd:aaaaaaaaaaaaaaaaaaaaaaaa",
                  "a=candidate:1 1 udp 2122260223 192.0.2.7 50000 typ host", "a=end-of-candidates",
                  "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "c=IN IP4 0.0.0.0", "a=mid:1",
                  "a=ice-ufrag:bbbb", "a=ice-pwd:bbbbbbbbbbbbbbbbbbbbbbbb",
                  "a=candidate:2 1 udp 2122260223 192.0.2.7 50001 typ host", "a=end-of-candidates",
                  "a=sctp-port:5000"}),
             sdp({"a=group:BUNDLE 0 1", "m=video 9 UDP/TLS/RTP/SAVPF 102", "c=IN IP4 0.0.0.0",
                  "a=mid:0", "a=ice-ufrag:aaaa", "a=ice-pwd:aaaaaaaaaaaaaaaaaaaaaaaa",
                  "a=candidate:1 1 udp 2122260223 192.0.2.7 50000 typ host", "a=end-of-candidates",
                  "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "c=IN IP4 0.0.0.0", "a=mid:1",
                  "a=ice-ufrag:aaaa", "a=ice-pwd:aaaaaaaaaaaaaaaaaaaaaaaa", "a=sctp-port:5000"})},
        Case{"SharedCredentialsPassUnchangedWithTheirCandidates",
             sdp({"a=group:BUNDLE 0 1", "m=video 9 UDP/TLS/RTP/SAVPF 102", "a=mid:0",
                  "a=ice-ufrag:aaaa", "a=ice-pwd:pppp", "m=application 9 UDP/DTLS/SCTP x",
                  "a=mid:1", "a=ice-ufrag:aaaa ", "a=ice-pwd:pppp",
                  "a=candidate:2 1 udp 1 192.0.2.7 50001 typ host", "a=end-of-candidates"}),
             ""},
        Case{"WithoutBundleEverySectionKeepsItsOwn",
             sdp({"m=video 9 UDP/TLS/RTP/SAVPF 102", "a=mid:0", "a=ice-ufrag:aaaa",
                  "a=ice-pwd:pppp", "m=application 9 UDP/DTLS/SCTP x", "a=mid:1",
                  "a=ice-ufrag:bbbb", "a=ice-pwd:qqqq", "a=candidate:2 1 udp 1 h 1 typ host"}),
             ""},
        Case{"AGroupOfOtherSemanticsIsNoBundle",
             sdp({"a=group:LS 0 1", "m=video 9 X 102", "a=mid:0", "a=ice-ufrag:aaaa",
                  "a=ice-pwd:pppp", "m=audio 9 X 0", "a=mid:1", "a=ice-ufrag:bbbb",
                  "a=ice-pwd:qqqq"}),
             ""},
        Case{"TheTagIsTheGroupsFirstMidAndOnlyMembersChange",
             sdp({"a=group:BUNDLE 1 0", "m=video 9 X 102", "a=mid:0", "a=ice-ufrag:aaaa",
                  "a=ice-pwd:pppp", "a=candidate:1 1 udp 1 h 1 typ host", "m=audio 9 X 0",
                  "a=mid:1", "a=ice-ufrag:bbbb", "a=ice-pwd:qqqq", "m=audio 9 X 0", "a=mid:2",
                  "a=ice-ufrag:cccc", "a=ice-pwd:rrrr", "a=candidate:3 1 udp 1 h 3 typ host"}),
             sdp({"a=group:BUNDLE 1 0", "m=video 9 X 102", "a=mid:0", "a=ice-ufrag:bbbb",
                  "a=ice-pwd:qqqq", "m=audio 9 X 0", "a=mid:1", "a=ice-ufrag:bbbb",
                  "a=ice-pwd:qqqq", "m=audio 9 X 0", "a=mid:2", "a=ice-ufrag:cccc",
                  "a=ice-pwd:rrrr", "a=candidate:3 1 udp 1 h 3 typ host"})},
        Case{"InheritedCredentialsGoInBeforeTheFirstAttribute",
             sdp({"a=ice-ufrag:ssss", "a=ice-pwd:tttt", "a=group:BUNDLE a b", "m=video 9 X 102",
                  "c=IN IP4 0.0.0.0", "a=mid:a", "a=ice-ufrag:aaaa", "a=ice-pwd:pppp",
                  "m=application 9 UDP/DTLS/SCTP x", "c=IN IP4 0.0.0.0", "b=AS:30", "a=mid:b",
                  "a=candidate:2 1 udp 1 h 2 typ host"}),
             sdp({"a=ice-ufrag:ssss", "a=ice-pwd:tttt", "a=group:BUNDLE a b", "m=video 9 X 102",
                  "c=IN IP4 0.0.0.0", "a=mid:a", "a=ice-ufrag:aaaa", "a=ice-pwd:pppp",
                  "m=application 9 UDP/DTLS/SCTP x", "c=IN IP4 0.0.0.0", "b=AS:30",
                  "a=ice-ufrag:aaaa", "a=ice-pwd:pppp", "a=mid:b"})},
        Case{"ATagOnTheSessionsCredentialsGivesThemToTheMembers",
             sdp({"a=ice-ufrag:ssss", "a=ice-pwd:tttt", "a=group:BUNDLE 0 1", "m=video 9 X 102",
                  "a=mid:0", "m=audio 9 X 0", "a=mid:1", "a=ice-ufrag:bbbb", "a=ice-pwd:tttt"}),
             sdp({"a=ice-ufrag:ssss", "a=ice-pwd:tttt", "a=group:BUNDLE 0 1", "m=video 9 X 102",
                  "a=mid:0", "m=audio 9 X 0", "a=mid:1", "a=ice-ufrag:ssss", "a=ice-pwd:tttt"})},
        Case{"ATagThatNoSectionCarriesChangesNothing",
             sdp({"a=group:BUNDLE 7 1", "m=video 9 X 102", "a=mid:0", "a=ice-ufrag:aaaa",
                  "a=ice-pwd:pppp", "m=audio 9 X 0", "a=mid:1", "a=ice-ufrag:bbbb",
                  "a=ice-pwd:qqqq"}),
             ""},
        // The older data section form: DTLS/SCTP with the port as its format and a=sctpmap.
        Case{"TheOlderDataSectionFormIsRewrittenTheSameWay",
             sdp({"a=group:BUNDLE video data", "m=video 9 UDP/TLS/RTP/SAVPF 102", "a=mid:video",
                  "a=ice-ufrag:aaaa", "a=ice-pwd:pppp", "m=application 9 DTLS/SCTP 5000",
                  "a=mid:data", "a=ice-ufrag:bbbb", "a=ice-pwd:qqqq",
                  "a=sctpmap:5000 webrtc-datachannel 1024"}),
             sdp({"a=group:BUNDLE video data", "m=video 9 UDP/TLS/RTP/SAVPF 102", "a=mid:video",
                  "a=ice-ufrag:aaaa", "a=ice-pwd:pppp", "m=application 9 DTLS/SCTP 5000",
                  "a=mid:data", "a=ice-ufrag:aaaa", "a=ice-pwd:pppp",
                  "a=sctpmap:5000 webrtc-datachannel 1024"})},
        Case{"BareLineFeedsStayBareLineFeeds",
             sdp({"a=group:BUNDLE 0 1", "m=video 9 X 102", "a=mid:0", "a=ice-ufrag:aaaa",
                  "a=ice-pwd:pppp", "m=audio 9 X 0", "a=mid:1", "a=ice-ufrag:bbbb",
                  "a=ice-pwd:qqqq", "a=end-of-candidates"},
                 "\n"),
             sdp({"a=group:BUNDLE 0 1", "m=video 9 X 102", "a=mid:0", "a=ice-ufrag:aaaa",
                  "a=ice-pwd:pppp", "m=audio 9 X 0", "a=mid:1", "a=ice-ufrag:aaaa",
                  "a=ice-pwd:pppp"},
                 "\n")},
        Case{"StrayCarriageReturnsAreNoPartOfTheCredentials",
             sdp({"a=group:BUNDLE 0 1", "m=video 9 X 102", "a=mid:0", "a=ice-ufrag:aaaa\r\r",
                  "a=ice-pwd:pppp\r", "m=audio 9 X 0", "a=mid:1", "a=ice-ufrag:bbbb",
                  "a=ice-pwd:qqqq"}),
             sdp({"a=group:BUNDLE 0 1", "m=video 9 X 102", "a=mid:0", "a=ice-ufrag:aaaa\r\r",
                  "a=ice-pwd:pppp\r", "m=audio 9 X 0", "a=mid:1", "a=ice-ufrag:aaaa",
                  "a=ice-pwd:pppp"})}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(BundleCredentialsText, NotAnOfferComesBackAsItWas) {
    for (std::string_view text : {"", "hello", "a=group:BUNDLE\r\n", "\n\n\r\n", "m=\r\na=mid:"})
        EXPECT_EQ(bundle_ice_credentials(text), text);
}

TEST(BundleCredentialsText, ALastLineWithoutLineEndStaysWithout) {
    const std::string head = std::string(kHead) + "a=group:BUNDLE 0 1\r\nm=video 9 X 102\r\n" +
                             "a=mid:0\r\na=ice-ufrag:aaaa\r\na=ice-pwd:pppp\r\nm=audio 9 X 0\r\n";
    EXPECT_EQ(bundle_ice_credentials(head + "a=mid:1\r\na=ice-ufrag:b\r\na=ice-pwd:q"),
              head + "a=mid:1\r\na=ice-ufrag:aaaa\r\na=ice-pwd:pppp");
    // Credentials it inherits from the session go in before its first attribute.
    const std::string session = std::string(kHead) + "a=ice-ufrag:s\r\na=ice-pwd:t\r\n";
    EXPECT_EQ(bundle_ice_credentials(session + head.substr(kHead.size()) + "a=mid:1"),
              session + head.substr(kHead.size()) +
                  "a=ice-ufrag:aaaa\r\na=ice-pwd:pppp\r\na=mid:1");
    // A section without a=mid belongs to no group.
    const std::string bare = session + "a=group:BUNDLE 0 1\r\nm=video 9 X 102\r\na=mid:0\r\n" +
                             "a=ice-ufrag:aaaa\r\na=ice-pwd:pppp\r\nm=audio 9 X 0";
    EXPECT_EQ(bundle_ice_credentials(bare), bare);
}

} // namespace
} // namespace tarno::transport
