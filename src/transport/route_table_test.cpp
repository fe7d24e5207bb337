#include "transport/route_table.hpp"

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "transport/signaling_client.hpp"

namespace tarno::transport {
namespace {

using protocol::ClientMessage;
using protocol::ServerMessage;
using protocol::SessionId;

ServerMessage ice(std::string session, std::string candidate) {
    return ServerMessage{ServerMessage::Ice{SessionId{std::move(session)}, std::move(candidate)}};
}

// A client without a socket: the test plays the pump's part on the queues.
struct Harness {
    base::UnboundedChannel<ClientMessage> outgoing = base::unbounded_channel<ClientMessage>();
    base::UnboundedChannel<ServerMessage> main = base::unbounded_channel<ServerMessage>();
    SharedRouteTable routes = make_route_table();
    std::optional<SignalingClient> client{std::in_place,
                                          outgoing.sender,
                                          std::move(main.receiver),
                                          routes,
                                          std::make_shared<EndWords>(),
                                          base::JoinHandle<void>()};

    // What the pump does with one decoded message.
    void deliver(ServerMessage m) {
        if (auto route = route_for(m, *routes))
            (void)route->send(std::move(m));
        else
            (void)main.sender.send(std::move(m));
    }
};

std::unique_ptr<base::Runtime> runtime() {
    return std::move(base::Runtime::current_thread()).value();
}

TEST(RouteTable, OnlyAnswerIceAndByeOfAnOpenIdAreRouted) {
    Harness h;
    auto rt = runtime();
    auto handle = h.client->open_session(SessionId{"s1"});
    struct Case {
        ServerMessage message;
        bool routed;
    };
    const Case cases[] = {
        {ServerMessage{ServerMessage::Answer{SessionId{"s1"}, "sdp"}}, true},
        {ice("s1", "c"), true},
        {ServerMessage{ServerMessage::Bye{SessionId{"s1"}}}, true},
        {ice("S1", "c"), false}, // letter case counts
        {ice("s2", "c"), false},
        {ServerMessage{ServerMessage::Offer{SessionId{"s1"}, "sdp"}}, false},
        {ServerMessage{ServerMessage::LookupOk{{}, {}, {}, SessionId{"s1"}}}, false},
        {ServerMessage{ServerMessage::RegisterChallenge{"AAAA"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(protocol::debug_form(c.message));
        EXPECT_EQ(route_for(c.message, *h.routes).has_value(), c.routed);
        h.deliver(c.message);
        auto session = rt->block_on([&]() -> base::Task<std::optional<ServerMessage>> {
            if (!c.routed)
                co_return std::nullopt;
            co_return co_await handle.recv();
        }());
        if (c.routed) {
            EXPECT_EQ(session.value(), c.message);
        } else {
            auto main = rt->block_on(h.client->recv());
            EXPECT_EQ(main.value(), c.message);
        }
    }
}

TEST(RouteTable, ReplacedRouteDrainsAndDroppedHandleReturnsTrafficToTheMainStream) {
    Harness h;
    std::optional<SessionSignaling> older = h.client->open_session(SessionId{"s"});
    h.deliver(ice("s", "one"));
    h.deliver(ice("s", "two"));
    SessionSignaling newer = h.client->open_session(SessionId{"s"});
    h.deliver(ice("s", "three"));

    auto rt = runtime();
    auto older_got = rt->block_on([&]() -> base::Task<std::vector<ServerMessage>> {
        std::vector<ServerMessage> got;
        while (auto m = co_await older->recv())
            got.push_back(std::move(*m));
        co_return got;
    }());
    EXPECT_EQ(older_got.value(), (std::vector<ServerMessage>{ice("s", "one"), ice("s", "two")}));

    // The older handle's drop leaves the newer handle's route in place.
    older.reset();
    h.deliver(ice("s", "four"));
    auto newer_got = rt->block_on([&]() -> base::Task<std::vector<ServerMessage>> {
        std::vector<ServerMessage> got;
        got.push_back(*co_await newer.recv());
        got.push_back(*co_await newer.recv());
        co_return got;
    }());
    EXPECT_EQ(newer_got.value(), (std::vector<ServerMessage>{ice("s", "three"), ice("s", "four")}));

    { SessionSignaling gone = std::move(newer); }
    h.deliver(ice("s", "five"));
    EXPECT_EQ(rt->block_on(h.client->recv()).value(), ice("s", "five"));
}

TEST(RouteTable, PoisonedLockRoutesNothingAndGivesEndedQueues) {
    Harness h;
    auto kept = h.client->open_session(SessionId{"kept"});
    try {
        auto guard = h.routes->lock_ignoring_poison();
        throw 1;
    } catch (int) {
    }
    EXPECT_FALSE(route_for(ice("kept", "c"), *h.routes).has_value());
    auto fresh = h.client->open_session(SessionId{"fresh"});
    auto rt = runtime();
    EXPECT_EQ(rt->block_on(fresh.recv()).value(), std::nullopt);
    h.deliver(ice("kept", "c"));
    EXPECT_EQ(rt->block_on(h.client->recv()).value(), ice("kept", "c"));
}

TEST(RouteTable, SendsFailOnceThePumpsQueueIsGone) {
    Harness h;
    auto handle = h.client->open_session(SessionId{"s"});
    ASSERT_TRUE(h.client->send(ClientMessage{ClientMessage::TurnCreds{}}).ok());
    { auto gone = std::move(h.outgoing.receiver); }
    for (auto status : {h.client->send(ClientMessage{ClientMessage::TurnCreds{}}),
                        handle.send(ClientMessage{ClientMessage::Bye{SessionId{"s"}}})}) {
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().chain(), std::vector<std::string>{"signaling connection closed"});
    }
}

} // namespace
} // namespace tarno::transport
