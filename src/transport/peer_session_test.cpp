// Set-up against a scripted client that never connects: what set-up sends, and how it ends.
// The real browser on the other side is in peer_browser_test.cpp.
#include "transport/peer_session.hpp"

#include <gtest/gtest.h>

#include "base/runtime.hpp"

namespace tarno::transport {
namespace {

using protocol::ClientMessage;
using protocol::ServerMessage;

// The data section in the current form, or in the older one (DTLS/SCTP with a=sctpmap).
constexpr std::string_view kDataSection = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
constexpr std::string_view kDataPort = "a=sctp-port:5000\r\n";
constexpr std::string_view kOlderDataSection = "m=application 9 DTLS/SCTP 5000\r\n";
constexpr std::string_view kOlderDataPort = "a=sctpmap:5000 webrtc-datachannel 1024\r\n";

std::string offer_sdp(const std::string& rtp_format =
                          "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                      bool own_data_credentials = false, bool older_data_form = false) {
    std::string fp = "sha-256 ";
    for (int i = 0; i < 32; ++i)
        fp += (i ? ":" : "") + std::string("AB");
    auto common = [&](std::string_view ufrag, std::string_view pwd) {
        return "c=IN IP4 0.0.0.0\r\na=ice-ufrag:" + std::string(ufrag) +
               "\r\na=ice-pwd:" + std::string(pwd) + "\r\na=fingerprint:" + fp +
               "\r\na=setup:actpass\r\n";
    };
    // A stack that gives each bundled section its own credentials and candidates.
    std::string data = own_data_credentials
                           ? common("wxyz", "zyxwvutsrqponmlkjihgfedcba") +
                                 "a=candidate:1 1 udp 2122260223 192.0.2.9 50001 typ host\r\n"
                                 "a=end-of-candidates\r\n"
                           : common("abcd", "abcdefghijklmnopqrstuvwx");
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n" +
           common("abcd", "abcdefghijklmnopqrstuvwx") +
           "a=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:102 H264/90000\r\n"
           "a=fmtp:102 " +
           rtp_format + "\r\n" + std::string(older_data_form ? kOlderDataSection : kDataSection) +
           data + "a=mid:1\r\n" + std::string(older_data_form ? kOlderDataPort : kDataPort);
}

// The session's signaling handle with both ends of its queues in the test's hands.
struct Wire {
    ServerSender to_host;
    ClientReceiver from_host;
    SessionSignaling signaling;

    static Wire make() {
        auto [s_tx, s_rx] = base::unbounded_channel<ServerMessage>();
        auto [c_tx, c_rx] = base::unbounded_channel<ClientMessage>();
        SessionSignaling signaling(protocol::SessionId{"s1"}, std::move(s_rx), std::move(c_tx),
                                   make_route_table(), 1);
        return Wire{std::move(s_tx), std::move(c_rx), std::move(signaling)};
    }
};

class PeerSetup : public ::testing::Test {
protected:
    void SetUp() override {
        auto rt = base::Runtime::multi_thread(2);
        ASSERT_TRUE(rt);
        runtime = std::move(*rt);
    }

    // Runs set-up with `script` fed to it first; the result and what the host sent.
    std::pair<base::Result<HostSession>, std::vector<ClientMessage>>
    run(std::string offer, std::vector<ServerMessage> script, bool end_route,
        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto wire = Wire::make();
        for (auto& m : script)
            wire.to_host.send(std::move(m));
        if (end_route) {
            auto gone = std::move(wire.to_host);
        }
        PeerOptions options{{"127.0.0.1"}, limit};
        auto result = runtime->block_on(
            accept_session(wire.signaling, std::move(offer), {}, std::move(options)));
        EXPECT_TRUE(result.ok());
        std::vector<ClientMessage> sent;
        while (auto m = wire.from_host.try_recv())
            sent.push_back(std::move(*m));
        return {std::move(result).value(), std::move(sent)};
    }

    std::unique_ptr<base::Runtime> runtime;
};

TEST_F(PeerSetup, TextThatIsNotAnOfferFailsBeforeAnythingIsSent) {
    auto [result, sent] = run("hello", {}, false);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(sent.empty());
}

TEST_F(PeerSetup, OfferWithoutUsableH264FailsToAddTheTrack) {
    auto [result, sent] = run(offer_sdp("packetization-mode=0;profile-level-id=42e01f"), {}, false);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "add outbound video track");
    EXPECT_TRUE(sent.empty());
}

TEST_F(PeerSetup, ByeEndsTheHandshakeAfterTheAnswerWent) {
    std::vector<ServerMessage> script;
    script.push_back({ServerMessage::Answer{{"s1"}, "v=0"}});
    script.push_back({ServerMessage::Ice{{"s1"}, "garbage"}});
    script.push_back({ServerMessage::Bye{{"s1"}}});
    auto [result, sent] = run(offer_sdp(), std::move(script), false);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "peer closed session during handshake");
    ASSERT_FALSE(sent.empty());
    auto* answer = std::get_if<ClientMessage::Answer>(&sent.front().value);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->session.value, "s1");
    EXPECT_NE(answer->sdp.find("H264/90000"), std::string::npos);
    EXPECT_EQ(answer->sdp.find("a=candidate"), std::string::npos);
    for (std::size_t i = 1; i < sent.size(); ++i) {
        auto* ice = std::get_if<ClientMessage::Ice>(&sent[i].value);
        ASSERT_NE(ice, nullptr);
        EXPECT_EQ(ice->candidate.rfind("candidate:", 0), 0u) << ice->candidate;
    }
}

// Offers that webrtcbin would refuse as they are, or that use the older data section form, are
// answered like any other: the answer goes out, and the client's bye ends the set-up.
TEST_F(PeerSetup, PerSectionCredentialsAndTheOlderDataFormAreAnswered) {
    const std::string format =
        "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
    for (auto [own, older] :
         {std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
        std::vector<ServerMessage> script;
        script.push_back({ServerMessage::Bye{{"s1"}}});
        auto [result, sent] = run(offer_sdp(format, own, older), std::move(script), false);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().display(), "peer closed session during handshake")
            << result.error().full();
        ASSERT_FALSE(sent.empty());
        auto* answer = std::get_if<ClientMessage::Answer>(&sent.front().value);
        ASSERT_NE(answer, nullptr);
        EXPECT_NE(answer->sdp.find("a=group:BUNDLE 0 1"), std::string::npos) << answer->sdp;
        EXPECT_NE(answer->sdp.find("m=application"), std::string::npos) << answer->sdp;
    }
}

TEST_F(PeerSetup, EndOfTheRoutedStreamEndsTheHandshake) {
    auto [result, sent] = run(offer_sdp(), {}, true);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "signaling closed mid-handshake");
}

TEST_F(PeerSetup, ClientThatNeverOpensItsChannelsIsGivenUp) {
    auto [result, sent] = run(offer_sdp(), {}, false, std::chrono::milliseconds(300));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "client did not open its data channels in time");
}

} // namespace
} // namespace tarno::transport
