#include "transport/route_table.hpp"

#include <cstring>
#include <random>
#include <variant>

namespace tarno::transport {

namespace {

std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void absorb(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < n; ++i)
        m |= std::uint64_t{p[i]} << (8 * i);
    return m;
}

std::uint64_t siphash13(const std::array<std::uint64_t, 2>& key, std::string_view text) {
    SipState s{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL,
               key[0] ^ 0x6c7967656e657261ULL, key[1] ^ 0x7465646279746573ULL};
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        s.absorb(load_le(p + i, 8));
    s.absorb(load_le(p + i, n - i) | (std::uint64_t{n & 0xff} << 56));
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

} // namespace

SeededHash::SeededHash() {
    std::random_device rd;
    for (auto& k : key_)
        k = (std::uint64_t{rd()} << 32) | rd();
}

std::size_t SeededHash::operator()(std::string_view text) const {
    return static_cast<std::size_t>(siphash13(key_, text));
}

SharedRouteTable make_route_table() {
    return std::make_shared<RouteTable>();
}

std::optional<ServerSender> route_for(const protocol::ServerMessage& message, RouteTable& table) {
    using M = protocol::ServerMessage;
    const protocol::SessionId* session = nullptr;
    if (const auto* a = std::get_if<M::Answer>(&message.value))
        session = &a->session;
    else if (const auto* i = std::get_if<M::Ice>(&message.value))
        session = &i->session;
    else if (const auto* b = std::get_if<M::Bye>(&message.value))
        session = &b->session;
    if (session == nullptr)
        return std::nullopt;
    auto guard = table.lock();
    if (!guard.ok())
        return std::nullopt;
    auto& routes = (*guard)->routes;
    auto it = routes.find(session->value);
    if (it == routes.end())
        return std::nullopt;
    return it->second.sender;
}

} // namespace tarno::transport
