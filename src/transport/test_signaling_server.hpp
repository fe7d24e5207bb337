#pragma once
// Test helpers: the signaling server tool (tools/signaling) run as a child process on
// 127.0.0.1 with a throw-away CA, its scripted mode's record, and a log capture.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "protocol/json_reader.hpp"

namespace tarno::transport::testing {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "tarno-sig-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline fs::path tool_dir() {
    const char* src = std::getenv("TARNO_SOURCE_DIR");
    return fs::path(src ? src : ".") / "tools" / "signaling";
}

inline int run_shell(const std::string& command) {
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// One CA per test process: ca.pem, server.pem, server.key. Also a server certificate for
// another name only ("elsewhere.test"), signed by the same CA.
struct TestCa {
    TempDir dir;
    fs::path ca() const { return dir.path() / "ca.pem"; }
    fs::path cert() const { return dir.path() / "server.pem"; }
    fs::path key() const { return dir.path() / "server.key"; }
    fs::path other_cert() const { return dir.path() / "other.pem"; }
};

inline const TestCa& test_ca() {
    static const TestCa* ca = [] {
        auto* made = new TestCa;
        const std::string d = made->dir.path().string();
        const int rc = run_shell("'" + (tool_dir() / "make-test-ca.sh").string() + "' '" + d + "'");
        EXPECT_EQ(rc, 0) << "make-test-ca.sh failed";
        const std::string ext = d + "/other.ext";
        write_text(ext, "basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n"
                        "subjectAltName=DNS:elsewhere.test\n");
        const int rc2 = run_shell(
            "cd '" + d +
            "' && openssl req -new -key server.key -subj /CN=elsewhere.test "
            "-out other.csr 2>/dev/null && openssl x509 -req -in other.csr -CA ca.pem -CAkey "
            "ca.key "
            "-set_serial 0x1234 -days 2 -sha256 -extfile other.ext -out other.pem 2>/dev/null");
        EXPECT_EQ(rc2, 0) << "other certificate failed";
        return made;
    }();
    return *ca;
}

inline void ensure_node_modules() {
    static const bool done = [] {
        const auto dir = tool_dir();
        if (fs::exists(dir / "node_modules" / "ws"))
            return true;
        // Parallel test processes share the directory: one install at a time.
        const int rc = run_shell("cd '" + dir.string() +
                                 "' && flock .npm-ci.lock sh -c '[ -d node_modules/ws ] || "
                                 "npm ci --no-audit --no-fund --loglevel=error'");
        EXPECT_EQ(rc, 0) << "npm ci failed";
        return true;
    }();
    (void)done;
}

struct ServerOptions {
    std::vector<std::string> args;     // e.g. {"--turn-urls", "turn:a"}
    std::optional<std::string> script; // JSON array of steps: scripted mode
    bool other_cert = false;           // serve the certificate for "elsewhere.test"
    int port = 0;                      // 0: a free one

    static ServerOptions scripted(std::string steps) {
        ServerOptions o;
        o.script = std::move(steps);
        return o;
    }
    static ServerOptions with_args(std::vector<std::string> args) {
        ServerOptions o;
        o.args = std::move(args);
        return o;
    }
    static ServerOptions on_port(int port) {
        ServerOptions o;
        o.port = port;
        return o;
    }
    static ServerOptions other_name() {
        ServerOptions o;
        o.other_cert = true;
        return o;
    }
};

// The server tool as a child process. Killed (and reaped) when the object goes.
class SignalingServer {
public:
    explicit SignalingServer(ServerOptions options = {}) {
        ensure_node_modules();
        const auto& ca = test_ca();
        const auto port_file = dir_.path() / "port";
        std::vector<std::string> argv{
            "node",        (tool_dir() / "server.mjs").string(),
            "--port",      std::to_string(options.port),
            "--port-file", port_file.string(),
            "--cert",      (options.other_cert ? ca.other_cert() : ca.cert()).string(),
            "--key",       ca.key().string()};
        if (options.script) {
            write_text(dir_.path() / "script.json", *options.script);
            argv.insert(argv.end(), {"--script", (dir_.path() / "script.json").string(), "--record",
                                     record_path().string()});
        }
        argv.insert(argv.end(), options.args.begin(), options.args.end());
        std::vector<char*> cargv;
        for (auto& a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        const std::string log_path = (dir_.path() / "server.log").string();
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // A group of its own, with this process as the link that keeps it from being
            // orphaned: when a process group with a stopped member (see freeze) becomes
            // orphaned, the kernel sends the whole group SIGHUP, and node dies of it.
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execvp("node", cargv.data());
            ::_exit(127);
        }
        // Either side may run first.
        if (pid_ > 0)
            ::setpgid(pid_, pid_);
        for (int i = 0; i < 1000; ++i) { // at most 20 s
            const std::string text = read_text(port_file);
            port_ = std::atoi(text.c_str());
            if (port_ > 0)
                return;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "signaling server did not start: " << read_text(log_path);
    }
    ~SignalingServer() { kill(); }
    SignalingServer(const SignalingServer&) = delete;
    SignalingServer& operator=(const SignalingServer&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view path = "/ws") const {
        return "wss://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    std::string log() const { return read_text(dir_.path() / "server.log"); }

    fs::path record_path() const { return dir_.path() / "record.json"; }
    // The scripted mode's record, parsed; Null before the first write.
    protocol::JsonValue record() const {
        const std::string text = read_text(record_path());
        protocol::JsonReader reader(text);
        auto v = reader.parse_any();
        return v.ok() ? std::move(v).value() : protocol::JsonValue{};
    }

    // The server stays, its connections open, but answers nothing more (not even a ping).
    void freeze() {
        if (pid_ > 0)
            ::kill(pid_, SIGSTOP);
    }

    // For a failure's message: whether the child still runs, is stopped, or how it ended.
    std::string process_state() {
        if (pid_ <= 0)
            return "not started";
        int status = 0;
        const pid_t got = ::waitpid(pid_, &status, WNOHANG | WUNTRACED);
        if (got == 0)
            return "running";
        if (got != pid_)
            return "unknown";
        if (WIFSTOPPED(status))
            return "stopped";
        pid_ = -1;
        return WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                   : "exited with " + std::to_string(WEXITSTATUS(status));
    }

    void kill() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

inline const protocol::JsonValue* member(const protocol::JsonValue& v, std::string_view name) {
    for (const auto& m : v.object)
        if (m.name == name)
            return &m.value;
    return nullptr;
}

// The "data" of every recorded text frame, in order.
inline std::vector<std::string> recorded_text_frames(const protocol::JsonValue& record) {
    std::vector<std::string> out;
    if (const auto* events = member(record, "events"))
        for (const auto& e : events->array) {
            const auto* kind = member(e, "kind");
            const auto* ev = member(e, "event");
            if (ev && ev->s == "frame" && kind && kind->s == "text")
                out.push_back(member(e, "data")->s);
        }
    return out;
}

using LogCapture = log::testing::LogCapture;

} // namespace tarno::transport::testing
