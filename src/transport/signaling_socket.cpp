// The WebSocket side of the signaling client: dialing (TCP, TLS, upgrade) and the pump task.
// The only unit that sees Beast and Asio's TLS stream.
//
// Beast allows one read and one write in flight on a stream, so the pump runs a reader
// coroutine beside its own loop, both on the pump's strand. The reader hands whole messages to
// the loop through a queue; the loop picks between that queue and the outgoing queue in a new
// random order each pass, so neither side can starve the other.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/select.hpp"
#include "transport/signaling_client.hpp"
#include "transport/signaling_url.hpp"
#include "transport/tls_roots.hpp"

namespace tarno::transport {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using base::Error;
using base::Result;
using base::Task;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// Incoming messages beyond this end the connection.
constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

using PlainWs = websocket::stream<tcp::socket>;

// The TLS stream under the WebSocket. Its own teardown skips the TLS close_notify exchange:
// after Beast has sent a Close of its own (a message too big, text not UTF-8), the server's
// Close reply arrives after our close_notify, the TLS shutdown fails on it, and Beast then
// reports that failure in place of the reason it closed for.
class TlsStream : public asio::ssl::stream<tcp::socket> {
public:
    using asio::ssl::stream<tcp::socket>::stream;
};

template <class Handler>
void async_teardown(beast::role_type role, TlsStream& stream, Handler&& handler) {
    websocket::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using SecureWs = websocket::stream<TlsStream>;

// One message as the WebSocket layer delivered it, or the reason the reading ended.
struct Frame {
    bool text = false;
    std::string data;
    bool end = false;  // `data` says why, for the log
    std::string words; // and `words` for the person at the host
};

template <class Ws> struct Link {
    // Kept beside the stream for the whole connection (null for "ws").
    std::shared_ptr<asio::ssl::context> tls;
    Ws ws;

    template <class... Args>
    explicit Link(std::shared_ptr<asio::ssl::context> t, Args&&... args)
        : tls(std::move(t)), ws(std::forward<Args>(args)...) {}
};

bool is_ip_literal(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

Task<Result<tcp::socket>> open_tcp(const SignalingUrl& url) {
    auto ex = base::detail::unstranded(co_await asio::this_coro::executor);
    tcp::resolver resolver(ex);
    auto [rerr, endpoints] =
        co_await resolver.async_resolve(url.host, std::to_string(url.port), kAsTuple);
    if (rerr)
        co_return Error(fmt::format("resolve {}: {}", url.host, rerr.message()))
            .explained("the signaling server's name was not found");
    tcp::socket socket(ex);
    // Tries the addresses in turn; the first that connects is used.
    auto [cerr, endpoint] = co_await asio::async_connect(socket, endpoints, kAsTuple);
    (void)endpoint;
    if (cerr)
        co_return Error(fmt::format("connect to {}:{}: {}", url.host, url.port, cerr.message()))
            .explained(cerr == asio::error::connection_refused
                           ? "the signaling server refused the connection"
                           : "the signaling server could not be reached");
    co_return std::move(socket);
}

template <class Ws> void configure(Ws& ws) {
    // No limit on the opening handshake (the serve loop has one); Beast pings after half the
    // silence limit and ends the read with a timeout at its end.
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  kSignalingSilenceLimit, true});
    ws.read_message_max(kMaxMessageBytes);
    // One message, one frame.
    ws.auto_fragment(false);
    ws.text(true);
}

template <class Ws> Task<base::Status> upgrade(Ws& ws, const SignalingUrl& url) {
    auto [err] = co_await ws.async_handshake(url.host_header, url.target, kAsTuple);
    if (err)
        co_return Error(fmt::format("websocket upgrade: {}", err.message()))
            .explained("the signaling server did not accept the connection");
    co_return base::Status{};
}

Task<Result<std::shared_ptr<Link<PlainWs>>>> dial_plain(const SignalingUrl& url) {
    TARNO_CO_TRY(auto socket, co_await open_tcp(url));
    auto link = std::make_shared<Link<PlainWs>>(nullptr, std::move(socket));
    configure(link->ws);
    if (auto up = co_await upgrade(link->ws, url); !up.ok())
        co_return std::move(up).error();
    co_return link;
}

Task<Result<std::shared_ptr<Link<SecureWs>>>> dial_secure(const SignalingUrl& url) {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    if (auto roots = load_root_certificates(tls->native_handle(), root_sources_from_env());
        !roots.ok())
        co_return std::move(roots).error().explained(
            "the host's trusted certificates could not be read");
    tls->set_verify_mode(asio::ssl::verify_peer);

    TARNO_CO_TRY(auto socket, co_await open_tcp(url));
    auto link = std::make_shared<Link<SecureWs>>(tls, std::move(socket), *tls);
    configure(link->ws);
    SSL* ssl = link->ws.next_layer().native_handle();
    // The server name: SNI and the name the certificate must carry (an IP literal is checked
    // against the certificate's addresses and sent without SNI).
    if (is_ip_literal(url.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, url.host.c_str());
        SSL_set1_host(ssl, url.host.c_str());
    }
    auto [herr] =
        co_await link->ws.next_layer().async_handshake(asio::ssl::stream_base::client, kAsTuple);
    if (herr) {
        std::string text = fmt::format("TLS handshake: {}", herr.message());
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK)
            text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
        // The certificate's own text (names, issuer) stays out of what the person is shown.
        co_return Error(std::move(text))
            .explained(verify != X509_V_OK
                           ? "the signaling server's certificate was not trusted"
                           : "the secure connection to the signaling server failed");
    }
    if (auto up = co_await upgrade(link->ws, url); !up.ok())
        co_return std::move(up).error();
    co_return link;
}

// Why a read ended: in the words of the log (the WebSocket layer's own for what is rare), and
// in words for the person at the host, with the server's own reason when it gave one.
template <class Ws> Frame end_frame(const Ws& ws, const beast::error_code& err) {
    auto end = [](std::string log_text, std::string words) {
        return Frame{false, std::move(log_text), true, std::move(words)};
    };
    if (err == websocket::error::closed) {
        const auto& close = ws.reason();
        std::string text = fmt::format("closed by the server: {}", close.code);
        std::string words = "the signaling server closed the connection";
        if (!close.reason.empty()) {
            text += fmt::format(" {}", close.reason.c_str());
            words += fmt::format(": {}", close.reason.c_str());
        }
        return end(std::move(text), std::move(words));
    }
    const std::string unreadable = "the signaling server sent a message the host cannot read";
    if (err == websocket::error::message_too_big)
        return end("message too big", unreadable);
    if (err == websocket::error::bad_frame_payload)
        return end("text message not valid UTF-8", unreadable);
    if (err == beast::error::timeout)
        return end(fmt::format("nothing from the server for {} s", kSignalingSilenceLimit.count()),
                   "the signaling server stopped answering");
    if (err == asio::error::eof || err == asio::ssl::error::stream_truncated)
        return end("end of stream", std::string(kConnectionLostWords));
    return end(err.message(), std::string(kConnectionLostWords));
}

// Reads whole messages until the socket ends, fails or the server closes, and then hands on
// why. Beast answers a Ping by itself, and a Close frame with a Close of its own before it
// reports the end.
template <class Ws>
Task<void> read_frames(std::shared_ptr<Link<Ws>> link, base::UnboundedSender<Frame> frames) {
    for (;;) {
        beast::flat_buffer buffer;
        auto [err, size] = co_await link->ws.async_read(buffer, kAsTuple);
        (void)size;
        if (err) {
            // Nobody takes it when the pump itself ended first and closed the socket.
            (void)frames.send(end_frame(link->ws, err));
            co_return;
        }
        Frame frame{link->ws.got_text(), beast::buffers_to_string(buffer.data()), false, {}};
        if (!frames.send(std::move(frame)))
            co_return;
    }
}

template <class Ws>
Task<void> pump_loop(Ws& ws, ClientReceiver& outgoing, base::UnboundedReceiver<Frame>& frames,
                     RouteTable& routes, ServerSender& main, EndWords& end) {
    for (;;) {
        auto item = co_await base::select(outgoing, frames);
        if (item.index() == 0) {
            auto& message = std::get<0>(item);
            if (!message)
                co_return; // every sender is gone
            const std::string text = protocol::encode_client_message(*message);
            // Nothing else is read or taken from the queue until this frame is out.
            auto [err, size] = co_await ws.async_write(asio::buffer(text), kAsTuple);
            (void)size;
            if (err) {
                log::debug(kSignalingTarget, "signaling ws send failed",
                           {{"error", err.message()}});
                end.set(std::string(kConnectionLostWords));
                co_return;
            }
            continue;
        }
        auto& frame = std::get<1>(item);
        if (!frame)
            co_return;
        if (frame->end) { // the socket ended or failed, or the server closed
            log::warn(kSignalingTarget, "signaling connection ended", {{"error", frame->data}});
            end.set(std::move(frame->words));
            co_return;
        }
        if (!frame->text)
            continue;
        auto decoded = protocol::decode_server_message(frame->data);
        if (!decoded.ok()) {
            log::warn(kSignalingTarget, "invalid server message",
                      {{"error", decoded.error().display()}});
            continue;
        }
        if (auto route = route_for(*decoded, routes)) {
            (void)route->send(std::move(*decoded)); // a session that went away loses it
            continue;
        }
        if (!main.send(std::move(*decoded)))
            co_return; // nobody reads the main stream any more
    }
}

template <class Ws>
Task<void> signaling_pump(std::shared_ptr<Link<Ws>> link, ClientReceiver outgoing,
                          SharedRouteTable routes, ServerSender main,
                          std::shared_ptr<EndWords> end) {
    auto ex = co_await asio::this_coro::executor; // the pump's strand
    auto frames = base::unbounded_channel<Frame>();
    asio::co_spawn(ex, read_frames(link, std::move(frames.sender)), asio::detached);
    co_await pump_loop(link->ws, outgoing, frames.receiver, *routes, main, *end);
    log::debug(kSignalingTarget, "signaling pump exited");

    // Queued messages are discarded unsent and every later send fails.
    { ClientReceiver gone(std::move(outgoing)); }
    { base::UnboundedReceiver<Frame> gone(std::move(frames.receiver)); }
    // No closing handshake: the connection is simply dropped. The reader's pending read ends
    // with it and lets go of the stream.
    beast::error_code ignored;
    beast::get_lowest_layer(link->ws).close(ignored);
    link.reset();
    routes.reset();
    { ServerSender gone(std::move(main)); }
}

template <class Ws> SignalingClient start(std::shared_ptr<Link<Ws>> link, base::Executor ex) {
    auto outgoing = base::unbounded_channel<protocol::ClientMessage>();
    auto main = base::unbounded_channel<protocol::ServerMessage>();
    auto routes = make_route_table();
    auto end = std::make_shared<EndWords>();
    auto pump = base::spawn(ex, signaling_pump(std::move(link), std::move(outgoing.receiver),
                                               routes, std::move(main.sender), end));
    return SignalingClient(std::move(outgoing.sender), std::move(main.receiver), std::move(routes),
                           std::move(end), std::move(pump));
}

Task<Result<SignalingClient>> dial(std::string_view text) {
    auto ex = co_await asio::this_coro::executor;
    auto parsed = parse_signaling_url(text);
    if (!parsed.ok())
        co_return std::move(parsed).error().explained(
            "the signaling server's address is not a valid ws or wss URL");
    const SignalingUrl url = std::move(parsed).value();
    if (url.secure) {
        TARNO_CO_TRY(auto link, co_await dial_secure(url));
        co_return start(std::move(link), ex);
    }
    TARNO_CO_TRY(auto link, co_await dial_plain(url));
    co_return start(std::move(link), ex);
}

} // namespace

Task<Result<SignalingClient>> connect_signaling(std::string url) {
    auto client = co_await dial(url);
    if (!client.ok())
        co_return std::move(client).error().context(fmt::format("signaling connect to {}", url));
    co_return std::move(client).value();
}

} // namespace tarno::transport
