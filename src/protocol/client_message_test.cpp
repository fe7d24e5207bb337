#include "protocol/client_message.hpp"

#include <gtest/gtest.h>

#include "protocol/server_message.hpp"
#include "protocol/test_support.hpp"

namespace tarno::protocol {
namespace {

using M = ClientMessage;

struct EncodeCase {
    ClientMessage message;
    std::string json;
};

class ClientEncode : public testing::TestWithParam<EncodeCase> {};
TEST_P(ClientEncode, ExactForm) {
    EXPECT_EQ(encode_client_message(GetParam().message), GetParam().json);
}

M::Register sample_register() {
    M::Register r;
    r.host_id = HostId{7};
    r.fingerprint = test::counting_fingerprint();
    r.pubkey.fill(0xff);
    r.version = kProtocolVersion;
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Variants, ClientEncode,
    testing::Values(
        EncodeCase{
            M{sample_register()},
            std::string(R"({"type":"register","host_id":7,"fingerprint":")") +
                std::string(test::kCountingFp) +
                R"(","pubkey":"//////////////////////////////////////////8=","version":{"major":1,"minor":0}})"},
        EncodeCase{M{M::RegisterAnswer{std::string(86, 'A') + "=="}},
                   R"({"type":"register_answer","challenge_signature":")" + std::string(86, 'A') +
                       "==\"}"},
        EncodeCase{M{M::Lookup{HostId{123456789}}}, R"({"type":"lookup","host_id":123456789})"},
        EncodeCase{M{M::TurnCreds{}}, R"({"type":"turn_creds"})"},
        EncodeCase{M{M::Offer{SessionId{"s1"}, "v=0\r\n"}},
                   R"({"type":"offer","session":"s1","sdp":"v=0\r\n"})"},
        EncodeCase{M{M::Answer{SessionId{"s1"}, "v=0\r\na=x\r\n"}},
                   R"({"type":"answer","session":"s1","sdp":"v=0\r\na=x\r\n"})"},
        EncodeCase{
            M{M::Ice{SessionId{"s1"}, "candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host"}},
            R"({"type":"ice","session":"s1","candidate":"candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host"})"},
        EncodeCase{M{M::Bye{SessionId{"a\"b\\c"}}}, R"({"type":"bye","session":"a\"b\\c"})"},
        EncodeCase{
            M{M::Register{
                HostId{4294967295u}, CertFingerprint{}, {}, ProtocolVersion{65535, 65535}}},
            R"({"type":"register","host_id":4294967295,"fingerprint":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","pubkey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","version":{"major":65535,"minor":65535}})"}));

TEST(ClientEncode, EscapedSessionReadsBack) {
    // The server echoes the same members; the escaped id decodes to the same text.
    const SessionId id{"we\"ird\\id\n"};
    std::string json = encode_client_message(M{M::Bye{id}});
    auto back = decode_server_message(json);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(std::get<ServerMessage::Bye>(back->value).session, id);
}

TEST(ClientEncode, SdpOnOneLine) {
    std::string json =
        encode_client_message(M{M::Answer{SessionId{"s"}, "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\n"}});
    EXPECT_EQ(json.find('\n'), std::string::npos);
    EXPECT_EQ(json.find('\r'), std::string::npos);
    auto back = decode_server_message(json);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(std::get<ServerMessage::Answer>(back->value).sdp,
              "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\n");
}

} // namespace
} // namespace tarno::protocol
