// The peer session against a real browser: Chromium (tools/client, driven over JSON lines)
// offers, the host answers through an in-process signaling handle, and both run in a private
// network namespace of this process, so only loopback is gathered.
#include "transport/peer_session.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>
#include <boost/json/src.hpp>

#include "base/runtime.hpp"
#include "base/select.hpp"
#include "base/timeout.hpp"

namespace tarno::transport {
namespace {

namespace json = boost::json;
using protocol::ClientMessage;
using protocol::ServerMessage;
using std::chrono::seconds;

std::string g_skip; // why the tests cannot run here
std::filesystem::path g_client_dir;

void kill_orphans() {
    // Chromium runs in a process group of its own; as subreaper we inherit it if node dies.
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
            ppid == getpid()) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    closedir(proc);
}

// node driver.mjs with its stdin and stdout on pipes; killed with everything it started.
class Driver {
public:
    Driver() {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC))
            return;
        auto script = (g_client_dir / "driver.mjs").string();
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            dup2(in[0], 0);
            dup2(out[1], 1);
            execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_driver_ = in[1];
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

std::string text_of(const json::object& o, const char* key) {
    auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

protocol::CertFingerprint fingerprint_from_hex(const std::string& colon_hex) {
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

base::Task<std::optional<Offer>> make_offer(Driver& driver) {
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
base::Task<SetupRun> run_setup(Driver& driver, std::string offer_sdp) {
    auto [s_tx, s_rx] = base::unbounded_channel<ServerMessage>();
    auto [c_tx, c_rx] = base::unbounded_channel<ClientMessage>();
    auto signaling = std::make_shared<SessionSignaling>(protocol::SessionId{"s1"}, std::move(s_rx),
                                                        std::move(c_tx), make_route_table(), 1);
    auto [done_tx, done_rx] = base::oneshot<base::Result<HostSession>>();
    auto start = std::chrono::steady_clock::now();
    auto ex = co_await boost::asio::this_coro::executor;
    base::spawn(ex,
                [](std::shared_ptr<SessionSignaling> sig, std::string sdp,
                   base::OneshotSender<base::Result<HostSession>> done) -> base::Task<void> {
                    PeerOptions options{{"127.0.0.1"}, kChannelOpenLimit};
                    done.send(
                        co_await accept_session(*sig, std::move(sdp), {}, std::move(options)));
                }(signaling, std::move(offer_sdp), std::move(done_tx)));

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

std::filesystem::path g_h264; // a short test picture stream made by ffmpeg

// The stream's access units: each starts at an access unit delimiter (ffmpeg puts one in).
std::vector<media::VideoSample> encoded_frames() {
    std::ifstream in(g_h264, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 4 < bytes.size(); ++i)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && (bytes[i + 3] & 0x1f) == 9)
            starts.push_back(i > 0 && bytes[i - 1] == 0 ? i - 1 : i);
    std::vector<media::VideoSample> out;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        auto end = k + 1 < starts.size() ? starts[k + 1] : bytes.size();
        out.push_back(media::VideoSample{{bytes.begin() + starts[k], bytes.begin() + end},
                                         std::chrono::milliseconds(33)});
    }
    return out;
}

class PeerBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_skip.empty())
            GTEST_SKIP() << g_skip;
        auto rt = base::Runtime::multi_thread(2);
        ASSERT_TRUE(rt);
        runtime = std::move(*rt);
    }
    std::unique_ptr<base::Runtime> runtime;
};

TEST_F(PeerBrowser, SessionOpensCarriesTextAndVideoAndCloses) {
    auto outcome = runtime->block_on([]() -> base::Task<void> {
        Driver driver;
        auto ready = co_await driver.expect("ready", seconds(90));
        EXPECT_TRUE(ready) << "driver did not start";
        if (!ready)
            co_return;

        for (int round = 0; round < 2; ++round) {
            // Not SCOPED_TRACE: its stack is per thread, and this coroutine changes threads.
            std::printf("-- %s session\n", round == 0 ? "first" : "later");
            auto offer = co_await make_offer(driver);
            EXPECT_TRUE(offer);
            if (!offer)
                co_return;
            auto run = co_await run_setup(driver, offer->sdp);
            EXPECT_TRUE(run.session.ok()) << run.session.error().full();
            if (!run.session) {
                std::printf("host sent %zu messages, client trickled %u\n", run.sent.size(),
                            run.client_candidates);
                if (getenv("TARNO_DUMP_SDP") && !run.sent.empty())
                    if (auto* a = std::get_if<ClientMessage::Answer>(&run.sent[0].value))
                        std::printf("%s\n", a->sdp.c_str());
                for (auto& e : driver.seen)
                    std::printf("client: %s\n", json::serialize(e).substr(0, 200).c_str());
                co_return;
            }
            std::printf("offer -> six channels open (%s): %lld ms\n",
                        round == 0 ? "first" : "later", static_cast<long long>(run.took.count()));
            auto& session = *run.session;

            // The answer left first and alone; candidates went both ways.
            EXPECT_FALSE(run.sent.empty());
            EXPECT_TRUE(!run.sent.empty() &&
                        std::holds_alternative<ClientMessage::Answer>(run.sent.front().value));
            // The host's own candidates follow during set-up or, when the client connected
            // first (to a peer-reflexive address), wait in the session's queue.
            bool host_trickled = false;
            for (std::size_t i = 1; i < run.sent.size(); ++i)
                host_trickled |= std::holds_alternative<ClientMessage::Ice>(run.sent[i].value);
            if (!host_trickled) {
                auto later = co_await base::timeout(seconds(10), session.next_local_candidate());
                host_trickled = later && *later && later->value().rfind("candidate:", 0) == 0;
            }
            EXPECT_TRUE(host_trickled);
            EXPECT_GT(run.client_candidates, 0u);

            // The client sent on "auth" in the same moment it opened.
            auto first = co_await base::timeout(seconds(20), session.recv_auth());
            EXPECT_TRUE(first && *first);
            if (first && *first) {
                EXPECT_EQ(std::string((*first)->begin(), (*first)->end()), "hello");
            }

            EXPECT_EQ(session.remote_fingerprint(), fingerprint_from_hex(offer->fingerprint));

            // Text both ways.
            auto [got_tx, got_rx] = base::unbounded_channel<ChannelMessage>();
            session.channels().ctrl.set_message_handler(
                [tx = std::move(got_tx)](ChannelMessage m) mutable -> base::Task<void> {
                    tx.send(std::move(m));
                    co_return;
                });
            driver.command({{"cmd", "send"}, {"label", "ctrl"}, {"text", "from client"}});
            auto got = co_await base::timeout(seconds(20), got_rx.recv());
            EXPECT_TRUE(got && *got);
            if (got && *got) {
                EXPECT_EQ(std::string((*got)->data.begin(), (*got)->data.end()), "from client");
                EXPECT_FALSE((*got)->binary);
            }
            EXPECT_TRUE(session.channels().chat.send_text("from host").ok());
            std::optional<json::object> chat;
            for (int i = 0; i < 10 && !chat; ++i) {
                auto m = co_await driver.expect("message", seconds(20));
                if (!m)
                    break;
                if (text_of(*m, "label") == "chat")
                    chat = std::move(m);
            }
            EXPECT_TRUE(chat && text_of(*chat, "data") == "from host");

            // Chromium decodes what the track sends.
            auto frames = encoded_frames();
            EXPECT_GT(frames.size(), 10u);
            for (auto& f : frames) {
                auto written = co_await session.video_track()->write_sample(std::move(f));
                EXPECT_TRUE(written.ok());
                co_await base::sleep(std::chrono::milliseconds(33));
            }
            long decoded = 0;
            for (int i = 0; i < 40 && decoded < 10; ++i) {
                auto id = driver.command({{"cmd", "stats"}});
                auto stats = co_await driver.expect_reply(id, seconds(20));
                if (!stats)
                    break;
                if (auto* r = stats->if_contains("result"); r && r->is_object())
                    if (auto* d = r->as_object().if_contains("framesDecoded"))
                        decoded = static_cast<long>(d->to_number<double>());
                if (decoded < 10)
                    co_await base::sleep(std::chrono::milliseconds(250));
            }
            EXPECT_GE(decoded, 10);

            if (round == 0) {
                // The host closes: the client sees its channels go.
                auto track = session.video_track();
                auto closed = co_await close_session(std::move(*run.session));
                EXPECT_TRUE(closed.ok());
                auto seen_close = co_await driver.expect("channel_closed", seconds(30));
                EXPECT_TRUE(seen_close);
                media::VideoSample late{{0, 0, 0, 1, 0x09, 0xf0}, std::chrono::milliseconds(33)};
                auto written = co_await track->write_sample(std::move(late));
                EXPECT_FALSE(written.ok());
            } else {
                // The client closes without a bye: the host learns of it.
                driver.command({{"cmd", "close"}});
                auto lost = co_await base::timeout(seconds(30), session.peer_lost());
                EXPECT_TRUE(lost && *lost);
                auto closed = co_await close_session(std::move(*run.session));
                EXPECT_TRUE(closed.ok());
            }
            driver.seen.clear();
        }
    }());
    EXPECT_TRUE(outcome.ok());
}

TEST_F(PeerBrowser, CertificateOtherThanTheOffersFingerprintIsRefused) {
    auto outcome = runtime->block_on([]() -> base::Task<void> {
        Driver driver;
        auto ready = co_await driver.expect("ready", seconds(90));
        EXPECT_TRUE(ready) << "driver did not start";
        if (!ready)
            co_return;
        auto offer = co_await make_offer(driver);
        EXPECT_TRUE(offer);
        if (!offer)
            co_return;
        // Same length and form, one digit changed in every a=fingerprint line.
        std::string sdp = offer->sdp;
        for (auto pos = sdp.find("a=fingerprint:sha-256 "); pos != std::string::npos;
             pos = sdp.find("a=fingerprint:sha-256 ", pos + 1)) {
            auto& c = sdp[pos + 22];
            c = c == '0' ? '1' : '0';
        }
        auto run = co_await run_setup(driver, sdp);
        EXPECT_FALSE(run.session.ok());
        if (!run.session.ok()) {
            EXPECT_EQ(run.session.error().display(),
                      "client certificate does not match the offer fingerprint");
        }
    }());
    EXPECT_TRUE(outcome.ok());
}

bool loopback_up() {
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

// Before any thread exists: node's packages (from the network), then the namespace.
void prepare() {
    const char* source = std::getenv("TARNO_SOURCE_DIR");
    g_client_dir = std::filesystem::path(source ? source : TARNO_SOURCE_DIR) / "tools" / "client";
    if (access("/usr/bin/chromium", X_OK) != 0) {
        g_skip = "chromium is not installed";
        return;
    }
    if (std::system("command -v node >/dev/null 2>&1") != 0) {
        g_skip = "node is not installed";
        return;
    }
    auto installed = g_client_dir / "node_modules" / "playwright-core";
    if (!std::filesystem::exists(installed)) {
        auto cmd = "cd '" + g_client_dir.string() +
                   "' && flock .npm-ci.lock npm ci --no-audit --no-fund --loglevel=error";
        if (std::system(cmd.c_str()) != 0 || !std::filesystem::exists(installed)) {
            g_skip = "npm ci failed in tools/client";
            return;
        }
    }
    g_h264 = std::filesystem::temp_directory_path() /
             ("tarno-peer-test-" + std::to_string(getpid()) + ".h264");
    auto make = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=30 -frames:v 45 "
                "-c:v libx264 -profile:v baseline -pix_fmt yuv420p -bsf:v h264_metadata=aud=insert "
                "-f h264 '" +
                g_h264.string() + "'";
    if (std::system(make.c_str()) != 0) {
        g_skip = "ffmpeg could not make the test stream";
        return;
    }
    if (unshare(CLONE_NEWNET) != 0 || !loopback_up()) {
        g_skip = "no private network namespace (needs root)";
        return;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

} // namespace
} // namespace tarno::transport

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!GTEST_FLAG_GET(list_tests))
        tarno::transport::prepare();
    int rc = RUN_ALL_TESTS();
    if (!tarno::transport::g_h264.empty())
        std::filesystem::remove(tarno::transport::g_h264);
    return rc;
}
