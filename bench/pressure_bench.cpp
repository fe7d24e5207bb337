// Whole host sessions (session_task over run_session) against headless Chromium under
// pressure: one pinned client's decoded frames (of a screen whose middle scrolls) and chat
// round trip while other clients send wrong passwords in a loop, and the host's resident
// memory after rounds of sessions that all ended. Each case runs once and reports its figures as
// counters. Needs $DISPLAY (bench/run starts an Xvfb), chromium, node and root for the private
// network namespace.
#include <benchmark/benchmark.h>
#include <boost/json/src.hpp>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/heap.hpp"
#include "base/runtime.hpp"
#include "core/auth.hpp"
#include "core/auth_async.hpp"
#include "core/password.hpp"
#include "core/recording_app.hpp"
#include "core/trust_store.hpp"
#include "moving_screen.hpp"
#include "protocol/base64.hpp"
#include "session/run_session.hpp"
#include "session/serve_loop.hpp"
#include "stats.hpp"
#include "transport/browser_client.hpp"

namespace tarno::session {
namespace {

using namespace transport::testing;
using std::chrono::milliseconds;

std::unique_ptr<base::Runtime> g_runtime;

constexpr std::string_view kPassword = "246810";
constexpr std::string_view kWrongPassword = "135791";
// What a client spends on a fresh peer connection before each new try (the host ends the
// session after every rejection); measured set-ups of later sessions take 40-60 ms.
constexpr auto kAttemptPause = milliseconds(50);

using bench::median;
using bench::percentile;

double number_of(const json::object& o, const char* key) {
    auto* v = o.if_contains(key);
    return v && v->is_number() ? v->to_number<double>() : NAN;
}

// Resident set of this process (the host's side of every session), in MiB.
double rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024;
    return NAN;
}

// What the allocator holds for this process, in MiB: in use by the program, and free in its
// lists (free pages handed back by a trim still count here, though no longer resident).
struct HeapFigures {
    double in_use = NAN, kept_free = NAN;
};
HeapFigures heap_mib() {
    const auto m = mallinfo2();
    return {static_cast<double>(m.uordblks + m.hblkhd) / (1 << 20),
            static_cast<double>(m.fordblks) / (1 << 20)};
}

// A host state with kPassword as the session password, the recording app on the runtime.
struct Host {
    core::TempDir dir;
    std::shared_ptr<core::HostState> state;
    std::shared_ptr<core::RecordingApp> app;

    Host() {
        core::Fingerprint host_fp{};
        host_fp.fill(7);
        state = core::test_host_state(dir, host_fp, 7, std::string(kPassword),
                                      *core::hash_password(kPassword, host_fp));
        app = std::make_shared<core::RecordingApp>(state, g_runtime->executor());
    }
};

// One session_task with its signaling wired to the client.
struct Session {
    transport::ServerSender to_host;
    base::UnboundedReceiver<json::object> events;
    base::UnboundedReceiver<bool> done;
    std::deque<json::object> aside{}; // events passed over by next(), for its later calls

    base::Task<std::optional<json::object>> next(std::string type, std::string label,
                                                 std::chrono::milliseconds limit) {
        auto waiting = next_event(events, aside, std::move(type), std::move(label), limit);
        co_return co_await std::move(waiting);
    }

    // While the session runs its relay reads every client event, command replies included.
    base::Task<std::optional<json::object>> call(Driver& driver, json::object cmd,
                                                 std::chrono::milliseconds limit) {
        const int id = driver.command(std::move(cmd));
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            auto reply = co_await next("reply", {}, left);
            if (!reply)
                break;
            auto* v = reply->if_contains("id");
            if (!v || !v->is_int64() || v->as_int64() != id)
                continue;
            if (!reply->at("ok").as_bool())
                break;
            json::object result = reply->at("result").as_object();
            co_return result;
        }
        co_return std::nullopt;
    }
};

base::Task<void> relay(Driver& driver, transport::ClientReceiver from_host,
                       transport::ServerSender to_host,
                       base::UnboundedSender<json::object> events) {
    for (;;) {
        auto next = co_await base::select(from_host, driver.events());
        if (next.index() == 0) {
            auto& m = std::get<0>(next);
            if (!m)
                co_return;
            if (auto* a = std::get_if<ClientMessage::Answer>(&m->value))
                driver.command({{"cmd", "answer"}, {"sdp", a->sdp}});
            else if (auto* i = std::get_if<ClientMessage::Ice>(&m->value))
                driver.command({{"cmd", "ice"}, {"candidate", i->candidate}});
            continue;
        }
        auto& e = std::get<1>(next);
        if (!e)
            co_return;
        if (text_of(*e, "type") == "ice")
            to_host.send(ServerMessage{ServerMessage::Ice{{"s1"}, text_of(*e, "candidate")}});
        else
            events.send(std::move(*e));
    }
}

base::Task<std::string> fingerprint_b64(Driver& driver) {
    auto id = driver.command({{"cmd", "fingerprint"}, {"identity", "default"}});
    auto reply = co_await driver.expect_reply(id);
    auto hex = reply ? text_of(reply->at("result").as_object(), "fingerprint") : "";
    co_return protocol::base64_encode(fingerprint_from_hex(hex).bytes);
}

// Pins the driver's certificate with every right, so its sessions need no password.
base::Task<base::Result<std::string>> pin(Driver& driver, Host& host) {
    auto ready = co_await driver.expect("ready", seconds(90));
    if (!ready)
        co_return base::Error("driver did not start");
    auto mine = co_await fingerprint_b64(driver);
    protocol::CertFingerprint fp;
    auto bytes = protocol::base64_decode(mine);
    if (!bytes || bytes->size() != fp.bytes.size())
        co_return base::Error("no client fingerprint");
    std::copy(bytes->begin(), bytes->end(), fp.bytes.begin());
    const protocol::Permissions all{true, true, true, true, true, false};
    protocol::PinnedClient record{fp, "bench client", all, 1, 1, false};
    TARNO_CO_CHECK(core::put_pinned(*host.state->trust, fp, record));
    json::object o{{"type", "client_hello"},
                   {"client_cert_fingerprint", mine},
                   {"client_device_name", "bench client"},
                   {"password_hash", nullptr}};
    co_return json::serialize(o);
}

// The host's session_task for one offer of `driver`, its hello sent as soon as "auth" opens.
base::Task<Session> start(Driver& driver, Host& host, const std::string& hello) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto id = driver.command({{"cmd", "offer"}, {"authFirst", hello}});
    auto reply = co_await driver.expect_reply(id);
    std::string sdp = reply && reply->at("ok").as_bool()
                          ? text_of(reply->at("result").as_object(), "sdp")
                          : std::string();
    auto [s_tx, s_rx] = base::unbounded_channel<ServerMessage>();
    auto [c_tx, c_rx] = base::unbounded_channel<ClientMessage>();
    auto [e_tx, e_rx] = base::unbounded_channel<json::object>();
    auto [d_tx, d_rx] = base::unbounded_channel<bool>();
    SessionContext context{host.app,
                           transport::SessionSignaling(protocol::SessionId{"s1"}, std::move(s_rx),
                                                       std::move(c_tx),
                                                       transport::make_route_table(), 1),
                           std::move(sdp),
                           {},
                           host.state->auth,
                           host.state->trust,
                           host.state->prompts,
                           {}};
    base::spawn(ex, relay(driver, std::move(c_rx), s_tx, std::move(e_tx)));
    base::spawn(ex, [](SessionContext c, base::UnboundedSender<bool> d) -> base::Task<void> {
        co_await session_task(std::move(c), run_session);
        d.send(true);
    }(std::move(context), std::move(d_tx)));
    co_return Session{std::move(s_tx), std::move(e_rx), std::move(d_rx)};
}

// The host says bye and the session ends; the client closes its side.
base::Task<bool> end(Driver& driver, Session& s) {
    s.to_host.send(ServerMessage{ServerMessage::Bye{{"s1"}}});
    auto waiting = s.done.recv();
    auto ended = co_await base::timeout(seconds(30), std::move(waiting));
    auto id = driver.command({{"cmd", "close"}});
    (void)co_await driver.expect_reply(id, seconds(10));
    driver.seen.clear();
    co_return ended&&* ended;
}

base::Task<double> frames_decoded(Driver& driver, Session& s) {
    json::object cmd{{"cmd", "stats"}}; // not a braced argument: g++ 12 miscompiles it here
    auto stats = co_await s.call(driver, std::move(cmd), seconds(20));
    co_return stats ? number_of(*stats, "framesDecoded") : NAN;
}

// Frames decoded within 20 s of asking.
base::Task<bool> decoding(Driver& driver, Session& s) {
    for (int i = 0; i < 80; ++i) {
        if (co_await frames_decoded(driver, s) > 0)
            co_return true;
        co_await base::sleep(milliseconds(250));
    }
    co_return false;
}

// ---- wrong passwords in a loop ----

// One wrong try, decided as a session's handshake decides it, from a client with a new
// certificate each time, so no per-client window ever holds it back.
base::Task<protocol::RejectReason> wrong_password(Host& host, std::mt19937& rng) {
    protocol::CertFingerprint fp;
    for (auto& b : fp.bytes)
        b = static_cast<std::uint8_t>(rng());
    protocol::AuthMessage hello{
        protocol::AuthMessage::ClientHello{fp, "attacker", std::string(kWrongPassword)}};
    auto decided = co_await core::authenticate_off_workers(*host.state->auth, std::move(hello), fp,
                                                           *host.state->trust);
    auto* rejected = decided ? std::get_if<core::AuthOutcome::Rejected>(&decided->value) : nullptr;
    co_return rejected ? rejected->reason : protocol::RejectReason::BadPassword;
}

struct Attempts {
    std::atomic<bool> stop{false};
    std::atomic<long> hashed{0}, rate_limited{0};
    std::atomic<int> running{0};
};

base::Task<void> attacker(Host& host, Attempts& a, unsigned seed) {
    std::mt19937 rng(seed);
    ++a.running;
    while (!a.stop) {
        auto reason = co_await wrong_password(host, rng);
        ++(reason == protocol::RejectReason::RateLimited ? a.rate_limited : a.hashed);
        co_await base::sleep(kAttemptPause);
    }
    --a.running;
}

struct FloodFigures {
    double fps = NAN;
    std::vector<double> chat_ms;
    int chat_lost = 0;
    long hashed = 0, rate_limited = 0;
    double rss_before = NAN, rss_after = NAN, rss_peak = NAN;
};

base::Task<base::Result<FloodFigures>> measure_flood(Driver& driver, Host& host, int attackers,
                                                     seconds window) {
    TARNO_CO_TRY(auto hello, co_await pin(driver, host));
    auto session = co_await start(driver, host, hello);
    auto accepted = co_await session.next("message", "auth", seconds(30));
    if (!accepted || text_of(*accepted, "data").find("accepted") == std::string::npos)
        co_return base::Error("the pinned client was not admitted");
    if (!co_await decoding(driver, session))
        co_return base::Error("the pinned client decoded nothing within 20 s");
    co_await base::sleep(seconds(2));

    FloodFigures f;
    f.rss_before = rss_mib();
    Attempts attempts;
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < attackers; ++i)
        base::spawn(ex, attacker(host, attempts, static_cast<unsigned>(i + 1)));
    co_await base::sleep(seconds(1)); // the flood is on

    const auto t0 = std::chrono::steady_clock::now();
    const double before = co_await frames_decoded(driver, session);
    int n = 0;
    f.rss_peak = rss_mib();
    while (std::chrono::steady_clock::now() - t0 < window) {
        const auto text = std::to_string(++n);
        const auto sent = std::chrono::steady_clock::now();
        driver.command({{"cmd", "send"}, {"label", "chat"}, {"text", text}});
        auto pong = co_await session.next("message", "chat", seconds(5));
        if (pong && text_of(*pong, "data") == "pong: " + text)
            f.chat_ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
                    .count());
        else
            ++f.chat_lost;
        f.rss_peak = std::max(f.rss_peak, rss_mib());
        co_await base::sleep(milliseconds(200));
    }
    const double after = co_await frames_decoded(driver, session);
    const auto t1 = std::chrono::steady_clock::now();
    f.fps = (after - before) / std::chrono::duration<double>(t1 - t0).count();

    attempts.stop = true;
    while (attempts.running > 0)
        co_await base::sleep(milliseconds(50));
    f.hashed = attempts.hashed;
    f.rate_limited = attempts.rate_limited;
    co_await end(driver, session);
    co_await base::sleep(seconds(2));
    f.rss_after = rss_mib();
    co_return f;
}

void BM_PasswordFlood(benchmark::State& state) {
    auto screen = bench::screen_size();
    if (!screen) {
        state.SkipWithError("no X screen (DISPLAY)");
        return;
    }
    // Frames come only with changes: the pinned client keeps its video only where the
    // screen keeps changing. (The RSS figures hold its pictures too, the same each time.)
    const bench::DesktopScreen shown(*screen, true);
    for (auto _ : state) {
        Host host;
        if (state.range(1) == 0) // the password checks alone, without the host-wide bound
            host.state->auth->lock_ignoring_poison()->host_bound.max_wrong = UINT32_MAX;
        auto driver = std::make_unique<Driver>();
        auto done = g_runtime->block_on(
            measure_flood(*driver, host, static_cast<int>(state.range(0)), seconds(10)));
        driver->command({{"cmd", "quit"}});
        driver.reset();
        if (!done || !done.value()) {
            state.SkipWithError(done ? done.value().error().full().c_str() : "task failed");
            return;
        }
        const auto& f = *done.value();
        state.counters["fps"] = f.fps;
        state.counters["chat_median_ms"] = median(f.chat_ms);
        state.counters["chat_p95_ms"] = percentile(f.chat_ms, 95);
        state.counters["chat_max_ms"] =
            f.chat_ms.empty() ? NAN : *std::max_element(f.chat_ms.begin(), f.chat_ms.end());
        state.counters["chat_lost"] = f.chat_lost;
        state.counters["hashed"] = static_cast<double>(f.hashed);
        state.counters["rate_limited"] = static_cast<double>(f.rate_limited);
        state.counters["rss_before_mib"] = f.rss_before;
        state.counters["rss_peak_mib"] = f.rss_peak;
        state.counters["rss_after_mib"] = f.rss_after;
    }
}
BENCHMARK(BM_PasswordFlood)
    ->ArgNames({"attackers", "host_bound"})
    ->Args({0, 1})
    ->Args({16, 0})
    ->Args({48, 0})
    ->Args({16, 1})
    ->Args({48, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- rounds of sessions ----

struct RoundFigures {
    std::vector<double> rss; // idle, then after each round
    std::vector<HeapFigures> heap;
};

base::Task<base::Result<RoundFigures>> measure_rounds(std::vector<std::unique_ptr<Driver>>* drivers,
                                                      Host& host, int rounds) {
    std::vector<std::string> hellos;
    for (auto& d : *drivers) {
        TARNO_CO_TRY(auto hello, co_await pin(*d, host));
        hellos.push_back(std::move(hello));
    }
    std::vector<double> rss{rss_mib()};
    std::vector<HeapFigures> heap{heap_mib()};
    for (int r = 0; r < rounds; ++r) {
        std::vector<Session> sessions;
        for (std::size_t i = 0; i < drivers->size(); ++i)
            sessions.push_back(co_await start(*(*drivers)[i], host, hellos[i]));
        for (std::size_t i = 0; i < drivers->size(); ++i) {
            if (!co_await decoding(*(*drivers)[i], sessions[i]))
                co_return base::Error("a client decoded nothing within 20 s");
            (*drivers)[i]->command({{"cmd", "send"}, {"label", "chat"}, {"text", "x"}});
            (void)co_await sessions[i].next("message", "chat", seconds(5));
        }
        co_await base::sleep(seconds(2));
        for (std::size_t i = 0; i < drivers->size(); ++i)
            if (!co_await end(*(*drivers)[i], sessions[i]))
                co_return base::Error("a session did not end after bye");
        co_await base::sleep(seconds(3)); // the peer connections' threads wind down
        rss.push_back(rss_mib());
        heap.push_back(heap_mib());
    }
    co_return RoundFigures{std::move(rss), std::move(heap)};
}

void BM_SessionRounds(benchmark::State& state) {
    constexpr int kRounds = 5;
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        Host host;
        std::vector<std::unique_ptr<Driver>> drivers;
        for (std::size_t i = 0; i < n; ++i)
            drivers.push_back(std::make_unique<Driver>());
        auto done = g_runtime->block_on(measure_rounds(&drivers, host, kRounds));
        for (auto& d : drivers)
            d->command({{"cmd", "quit"}});
        drivers.clear();
        if (!done || !done.value()) {
            state.SkipWithError(done ? done.value().error().full().c_str() : "task failed");
            return;
        }
        const auto& rss = done.value()->rss;
        const auto& heap = done.value()->heap;
        state.counters["rss_idle_mib"] = rss[0];
        for (std::size_t r = 1; r < rss.size(); ++r) {
            const auto n = std::to_string(r);
            state.counters["rss_round" + n + "_mib"] = rss[r];
            state.counters["heap_in_use_round" + n + "_mib"] = heap[r].in_use;
            state.counters["heap_kept_free_round" + n + "_mib"] = heap[r].kept_free;
        }
        state.counters["growth_after_first_mib"] = rss.back() - rss[1];
    }
}
BENCHMARK(BM_SessionRounds)
    ->ArgName("sessions")
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tarno::session

int main(int argc, char** argv) {
    tarno::base::limit_heap_arenas(); // as the host's main does
    // A heap profiler preloaded into this process stays out of what it starts.
    unsetenv("LD_PRELOAD");
    // Before any thread: the private network namespace is entered by this thread alone.
    const auto skip = tarno::transport::testing::prepare_browser_environment();
    if (!skip.empty()) {
        std::printf("pressure benchmarks skipped: %s\n", skip.c_str());
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    auto rt = tarno::base::Runtime::multi_thread();
    if (!rt) {
        std::printf("no runtime: %s\n", rt.error().full().c_str());
        return 1;
    }
    tarno::session::g_runtime = std::move(*rt);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tarno::session::g_runtime.reset();
    return 0;
}
