#pragma once
// Tests and benchmarks that drive headless Chromium as the remote client (tools/client over
// JSON lines), with the host in this process and both in a private network namespace, so
// only loopback is gathered. Header-only: include it from one test program's sources.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/channel.hpp"
#include "base/select.hpp"
#include "base/timeout.hpp"
#include "transport/peer_session.hpp"

namespace tarno::transport::testing {

namespace json = boost::json;
using protocol::ClientMessage;
using protocol::ServerMessage;
using std::chrono::seconds;

// tools/client of this source tree.
inline std::filesystem::path client_dir() {
    const char* source = std::getenv("TARNO_SOURCE_DIR");
    return std::filesystem::path(source ? source : TARNO_SOURCE_DIR) / "tools" / "client";
}

// The node processes of the drivers alive now: never taken for orphans.
inline std::set<pid_t>& live_drivers() {
    static std::set<pid_t> pids;
    return pids;
}
inline std::mutex& live_drivers_mutex() {
    static std::mutex m;
    return m;
}

inline void kill_orphans() {
    // Chromium runs in a process group of its own; as subreaper we inherit it if node dies.
    std::lock_guard lock(live_drivers_mutex());
    DIR* proc = opendir("/proc");
    if (!proc)
        return;
    while (auto* entry = readdir(proc)) {
        pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == getpid() && !live_drivers().count(pid)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    closedir(proc);
}

// node driver.mjs with its stdin and stdout on pipes; killed with everything it started. With
// `netns` (a /proc/PID/ns/net path) it runs in that network namespace.
class Driver {
public:
    explicit Driver(const std::string& netns = {}) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC))
            return;
        auto script = (client_dir() / "driver.mjs").string();
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            if (!netns.empty()) {
                const int ns = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
                if (ns < 0 || setns(ns, CLONE_NEWNET) != 0)
                    _exit(126);
            }
            dup2(in[0], 0);
            dup2(out[1], 1);
            execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_driver_ = in[1];
        if (pid_ > 0) {
            std::lock_guard lock(live_drivers_mutex());
            live_drivers().insert(pid_);
        }
        auto [tx, rx] = base::unbounded_channel<json::object>();
        events_.emplace(std::move(rx));
        reader_ = std::thread([fd = out[0], tx = std::move(tx)]() mutable {
            std::string buffer;
            char chunk[65536];
            for (;;) {
                auto n = read(fd, chunk, sizeof chunk);
                if (n <= 0)
                    break;
                buffer.append(chunk, static_cast<std::size_t>(n));
                std::size_t nl;
                while ((nl = buffer.find('\n')) != std::string::npos) {
                    auto line = buffer.substr(0, nl);
                    buffer.erase(0, nl + 1);
                    boost::system::error_code ec;
                    auto value = json::parse(line, ec);
                    if (!ec && value.is_object())
                        tx.send(value.as_object());
                }
            }
            close(fd);
        });
    }

    ~Driver() {
        if (to_driver_ >= 0)
            close(to_driver_); // the driver closes the browser and exits
        if (pid_ > 0) {
            {
                std::lock_guard lock(live_drivers_mutex());
                live_drivers().erase(pid_);
            }
            for (int i = 0; i < 100; ++i) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (pid_ > 0) {
                kill(-pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        kill_orphans();
        if (reader_.joinable())
            reader_.join();
    }

    int command(json::object cmd) {
        cmd["id"] = ++next_id_;
        auto text = json::serialize(cmd) + "\n";
        auto n = write(to_driver_, text.data(), text.size());
        (void)n;
        return next_id_;
    }

    // The reply to command `id`; replies to other commands are dropped.
    base::Task<std::optional<json::object>> expect_reply(int id, seconds limit = seconds(30)) {
        for (;;) {
            auto reply = co_await expect("reply", limit);
            if (!reply)
                co_return std::nullopt;
            if (auto* v = reply->if_contains("id"); v && v->is_int64() && v->as_int64() == id)
                co_return reply;
        }
    }

    base::UnboundedReceiver<json::object>& events() { return *events_; }

    // The next event of `type` (others are kept in `seen`), within `limit`.
    base::Task<std::optional<json::object>> expect(std::string type, seconds limit = seconds(30)) {
        for (auto it = seen.begin(); it != seen.end(); ++it) {
            if (json::value_to<std::string>(it->at("type")) == type) {
                auto found = std::move(*it);
                seen.erase(it);
                co_return found;
            }
        }
        auto waited = co_await base::timeout(limit, next_of(type));
        co_return waited ? std::move(*waited) : std::nullopt;
    }

    std::vector<json::object> seen;

private:
    base::Task<std::optional<json::object>> next_of(std::string type) {
        while (auto e = co_await events_->recv()) {
            if (json::value_to<std::string>(e->at("type")) == type)
                co_return std::move(*e);
            seen.push_back(std::move(*e));
        }
        co_return std::nullopt;
    }

    pid_t pid_ = -1;
    int to_driver_ = -1;
    int next_id_ = 0;
    std::optional<base::UnboundedReceiver<json::object>> events_;
    std::thread reader_;
};

inline std::string text_of(const json::object& o, const char* key) {
    auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The first event of `type` (and channel `label`, when given) within `limit`: from those put
// aside by earlier calls, else the next on `events`; the events passed over meanwhile are put
// aside for later calls. Messages on different channels may come in any order (each channel
// of the host sends from a thread of its own).
inline base::Task<std::optional<json::object>>
next_event(base::UnboundedReceiver<json::object>& events, std::deque<json::object>& aside,
           std::string type, std::string label, std::chrono::milliseconds limit) {
    auto matches = [&](const json::object& e) {
        return text_of(e, "type") == type && (label.empty() || text_of(e, "label") == label);
    };
    if (auto it = std::find_if(aside.begin(), aside.end(), matches); it != aside.end()) {
        auto e = std::move(*it);
        aside.erase(it);
        co_return e;
    }
    auto wait = [&]() -> base::Task<std::optional<json::object>> {
        while (auto e = co_await events.recv()) {
            if (matches(*e))
                co_return std::move(*e);
            aside.push_back(std::move(*e));
        }
        co_return std::nullopt;
    };
    auto got = co_await base::timeout(limit, wait());
    co_return got ? std::move(*got) : std::nullopt;
}

inline protocol::CertFingerprint fingerprint_from_hex(const std::string& colon_hex) {
    protocol::CertFingerprint fp;
    std::size_t i = 0;
    for (std::size_t pos = 0; pos + 1 < colon_hex.size() && i < 32; pos += 3)
        fp.bytes[i++] = static_cast<std::uint8_t>(std::stoi(colon_hex.substr(pos, 2), nullptr, 16));
    return fp;
}

struct Offer {
    std::string sdp;
    std::string fingerprint;
};

inline base::Task<std::optional<Offer>> make_offer(Driver& driver) {
    auto id = driver.command({{"cmd", "offer"}});
    auto reply = co_await driver.expect_reply(id);
    if (!reply || !reply->at("ok").as_bool())
        co_return std::nullopt;
    auto& result = reply->at("result").as_object();
    co_return Offer{text_of(result, "sdp"), text_of(result, "fingerprint")};
}

struct SetupRun {
    base::Result<HostSession> session;
    std::vector<ClientMessage> sent;  // what the host sent during set-up, in order
    unsigned client_candidates = 0;   // candidates the client trickled to the host
    std::chrono::milliseconds took{}; // offer handed over -> six channels open
    std::optional<ServerSender> to_host;
    std::optional<ClientReceiver> from_host;
};

// Runs accept_session while relaying between the host's signaling handle and the driver.
// `host_address`: where the host gathers its candidates.
inline base::Task<SetupRun> run_setup(Driver& driver, std::string offer_sdp,
                                      std::chrono::milliseconds silence_limit = kPeerSilenceLimit,
                                      std::string host_address = "127.0.0.1") {
    auto [s_tx, s_rx] = base::unbounded_channel<ServerMessage>();
    auto [c_tx, c_rx] = base::unbounded_channel<ClientMessage>();
    auto signaling = std::make_shared<SessionSignaling>(protocol::SessionId{"s1"}, std::move(s_rx),
                                                        std::move(c_tx), make_route_table(), 1);
    auto [done_tx, done_rx] = base::oneshot<base::Result<HostSession>>();
    auto start = std::chrono::steady_clock::now();
    auto ex = co_await boost::asio::this_coro::executor;
    base::spawn(
        ex,
        [](std::shared_ptr<SessionSignaling> sig, std::string sdp,
           base::OneshotSender<base::Result<HostSession>> done, std::chrono::milliseconds silence,
           std::string address) -> base::Task<void> {
            PeerOptions options{{std::move(address)}, kChannelOpenLimit, silence};
            done.send(co_await accept_session(*sig, std::move(sdp), {}, std::move(options)));
        }(signaling, std::move(offer_sdp), std::move(done_tx), silence_limit,
                                std::move(host_address)));

    SetupRun run{base::Error("set-up did not finish"), {}, 0, {}, std::nullopt, std::nullopt};
    auto deadline = start + seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        auto waited =
            co_await base::timeout(seconds(1), base::select(c_rx, driver.events(), done_rx));
        if (!waited)
            continue;
        auto& picked = *waited;
        if (picked.index() == 0) {
            auto& m = std::get<0>(picked);
            if (!m)
                break;
            if (auto* a = std::get_if<ClientMessage::Answer>(&m->value))
                driver.command({{"cmd", "answer"}, {"sdp", a->sdp}});
            else if (auto* i = std::get_if<ClientMessage::Ice>(&m->value))
                driver.command({{"cmd", "ice"}, {"candidate", i->candidate}});
            run.sent.push_back(std::move(*m));
        } else if (picked.index() == 1) {
            auto& e = std::get<1>(picked);
            if (!e)
                break;
            if (text_of(*e, "type") == "ice") {
                ++run.client_candidates;
                s_tx.send(ServerMessage{ServerMessage::Ice{{"s1"}, text_of(*e, "candidate")}});
            } else {
                driver.seen.push_back(std::move(*e));
            }
        } else {
            auto& r = std::get<2>(picked);
            run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            if (r)
                run.session = std::move(*r);
            break;
        }
    }
    // What the host queued before it returned is sent already.
    while (auto m = c_rx.try_recv())
        run.sent.push_back(std::move(*m));
    run.to_host.emplace(std::move(s_tx));
    run.from_host.emplace(std::move(c_rx));
    co_return run;
}

// A bottleneck on this namespace's loopback for as long as it lives: a token bucket of `kbit`
// kbit/s with a 32 kB burst and a queue that holds `queue_ms` of it (`tc qdisc ... tbf`), so
// every packet of the sessions here, both ways, waits in that one queue (host and client are
// both in the namespace). No bottleneck with `kbit` 0.
class Bottleneck {
public:
    Bottleneck(int kbit, int queue_ms) {
        if (kbit <= 0)
            return;
        if (std::system("command -v tc >/dev/null 2>&1") != 0) {
            why_ = "tc is not installed";
            return;
        }
        const auto add = "tc qdisc add dev lo root tbf rate " + std::to_string(kbit) +
                         "kbit burst 32kb latency " + std::to_string(queue_ms) + "ms";
        if (std::system((add + " 2>/dev/null").c_str()) != 0)
            why_ = "tc could not add a tbf queue on loopback (needs root and sch_tbf)";
        else
            added_ = true;
    }
    ~Bottleneck() {
        if (added_)
            (void)std::system("tc qdisc del dev lo root");
    }
    Bottleneck(const Bottleneck&) = delete;
    Bottleneck& operator=(const Bottleneck&) = delete;

    // Why the bottleneck asked for is not there; empty when it is (or none was asked for).
    const std::string& failed() const { return why_; }

private:
    bool added_ = false;
    std::string why_;
};

inline bool loopback_up() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

// Why tests that drive the browser cannot run here, or empty. Call it first in main, before
// any thread exists: node's packages (from the network), then the private namespace.
inline std::string prepare_browser_environment() {
    if (access("/usr/bin/chromium", X_OK) != 0) {
        return "chromium is not installed";
    }
    if (std::system("command -v node >/dev/null 2>&1") != 0) {
        return "node is not installed";
    }
    auto installed = client_dir() / "node_modules" / "playwright-core";
    if (!std::filesystem::exists(installed)) {
        auto cmd = "cd '" + client_dir().string() +
                   "' && flock .npm-ci.lock npm ci --no-audit --no-fund --loglevel=error";
        if (std::system(cmd.c_str()) != 0 || !std::filesystem::exists(installed)) {
            return "npm ci failed in tools/client";
        }
    }
    if (unshare(CLONE_NEWNET) != 0 || !loopback_up()) {
        return "no private network namespace (needs root)";
    }
    // The host gathers no loopback candidates on its own (a desktop host would never use
    // them), so the namespace gets one more local address; its traffic stays in the namespace.
    if (std::system("ip link add tarno0 type veth peer name tarno1 && "
                    "ip addr add 192.0.2.1/24 dev tarno0 && ip link set tarno0 up && "
                    "ip link set tarno1 up") != 0)
        return "no veth pair in the private network namespace";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    return {};
}

} // namespace tarno::transport::testing
