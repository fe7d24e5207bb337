// The wait for ClientHello on queues of our own: what ends it, and when.
#include "session/client_hello_wait.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "session/auth_handshake.hpp"

namespace tarno::session {
namespace {

using namespace std::chrono_literals;
using protocol::ServerMessage;

void settle(boost::asio::io_context& ctx) {
    ctx.restart();
    ctx.poll();
}

// A host session whose auth, lost and signaling queues the test feeds; no peer behind it.
struct Fixture {
    std::optional<base::UnboundedSender<transport::ChannelMessage>> auth;
    std::optional<base::UnboundedSender<std::string>> lost;
    std::optional<transport::ServerSender> server;
    std::optional<transport::HostSession> session;
    std::optional<transport::SessionSignaling> signaling;
    transport::ClientReceiver to_server;

    static Fixture make() {
        auto [auth_tx, auth_rx] = base::unbounded_channel<transport::ChannelMessage>();
        auto [lost_tx, lost_rx] = base::unbounded_channel<std::string>();
        auto [cand_tx, cand_rx] = base::unbounded_channel<std::string>();
        auto [s_tx, s_rx] = base::unbounded_channel<ServerMessage>();
        auto [c_tx, c_rx] = base::unbounded_channel<protocol::ClientMessage>();
        auto none = [] { return transport::DataChannel(nullptr); };
        Fixture f{std::move(auth_tx), std::move(lost_tx), std::move(s_tx),
                  std::nullopt,       std::nullopt,       std::move(c_rx)};
        f.session.emplace("s1", nullptr,
                          transport::DataChannels{none(), none(), none(), none(), none(), none()},
                          transport::IceRelay(nullptr, std::move(cand_rx)), std::move(auth_rx),
                          std::move(lost_rx), nullptr, protocol::CertFingerprint{});
        f.signaling.emplace(protocol::SessionId{"s1"}, std::move(s_rx), std::move(c_tx),
                            transport::make_route_table(), 1);
        return f;
    }
};

TEST(FirstAuthMessage, EndsAtOnceWhenNoClientHelloCanCome) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> act;
        base::Clock::Duration after; // how long the clock runs on before the wait has ended
        std::string expect;          // the bytes, or the error's display
    };
    const Case cases[] = {
        {"a message",
         [](Fixture& f) {
             f.auth->send({{'h', 'i'}, false});
         },
         0s, "hi"},
        {"auth closes", [](Fixture& f) { f.auth.reset(); }, 0s,
         "auth channel closed before ClientHello"},
        {"the peer is lost", [](Fixture& f) { f.lost->send("peer connection failed"); }, 0s,
         "peer connection lost before ClientHello: peer connection failed"},
        {"bye", [](Fixture& f) { f.server->send(ServerMessage{ServerMessage::Bye{{"s1"}}}); }, 0s,
         "peer said Bye before ClientHello"},
        // An answer is only ignored, and a route that ends leaves the 15 s to decide.
        {"answer, then the route ends",
         [](Fixture& f) {
             f.server->send(ServerMessage{ServerMessage::Answer{{"s1"}, "v=0"}});
             f.server.reset();
         },
         kClientHelloLimit, "ClientHello timed out"},
        {"nothing", [](Fixture&) {}, kClientHelloLimit, "ClientHello timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context ctx;
        base::ManualClock clock;
        auto f = Fixture::make();
        std::optional<base::Result<std::vector<std::uint8_t>>> result;
        auto routed = std::make_shared<transport::SessionSignaling>(std::move(*f.signaling));
        f.signaling.reset();
        auto task = base::spawn(
            ctx.get_executor(),
            [](transport::HostSession& s, std::shared_ptr<transport::SessionSignaling> sig,
               base::Clock& clock,
               std::optional<base::Result<std::vector<std::uint8_t>>>& out) -> base::Task<void> {
                out.emplace(co_await first_auth_message(s, *sig, clock));
            }(*f.session, routed, clock, result));
        settle(ctx);
        EXPECT_FALSE(result);
        c.act(f);
        settle(ctx);
        if (c.after > 0s) {
            clock.advance(c.after - 1ms);
            settle(ctx);
            EXPECT_FALSE(result) << "ended before the limit";
            clock.advance(1ms);
            settle(ctx);
        }
        ASSERT_TRUE(result);
        if (result->ok())
            EXPECT_EQ(std::string(result->value().begin(), result->value().end()), c.expect);
        else
            EXPECT_EQ(result->error().display(), c.expect);
    }
}

} // namespace
} // namespace tarno::session
