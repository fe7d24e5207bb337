// Runs the tarno-host binary as a process, as a person or a script would.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct ProcessResult {
    int status = -1;
    std::string out, err;
};

std::string read_fd(int fd) {
    std::string s;
    std::array<char, 4096> buf;
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0)
        s.append(buf.data(), static_cast<size_t>(n));
    return s;
}

// Runs the host with `args` and `env` (NAME=VALUE; a bare NAME unsets it). With
// `stdout_closed` its standard output is a pipe whose reader has already gone.
ProcessResult run_host(std::vector<std::string> args, std::vector<std::string> env,
                       const fs::path& cwd, bool stdout_closed = false) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return {};
    if (stdout_closed) {
        close(out[0]);
        out[0] = -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (out[0] >= 0)
            close(out[0]);
        close(err[0]);
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        // Without a display the UI mode ends at once (status 101) instead of opening a window.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        for (auto& e : env) {
            auto eq = e.find('=');
            if (eq == std::string::npos)
                unsetenv(e.c_str());
            else
                setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        std::vector<char*> argv{const_cast<char*>(TARNO_HOST_BINARY)};
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(TARNO_HOST_BINARY, argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    ProcessResult r;
    if (out[0] >= 0) {
        r.out = read_fd(out[0]); // small outputs: reading one pipe after the other is fine
        close(out[0]);
    }
    r.err = read_fd(err[0]);
    close(err[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

class HostProcess : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "tarno-app-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

std::string shell_output(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    std::array<char, 256> buf;
    while (fgets(buf.data(), buf.size(), p))
        out += buf.data();
    pclose(p);
    return out;
}

TEST_F(HostProcess, InfoCreatesIdentityOnceAndPrintsTheSameTwoLines) {
    const fs::path data = dir_ / "nested" / "data";
    const std::vector<std::string> env{"TARNO_DATA_DIR=" + data.string(), "TARNO_LOG"};
    ProcessResult first = run_host({"info"}, env, dir_);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    std::regex form("host id: \\d{3} \\d{3} \\d{3}\nfingerprint: [0-9a-f]{2}(:[0-9a-f]{2}){31}\n");
    EXPECT_TRUE(std::regex_match(first.out, form)) << first.out;

    ProcessResult second = run_host({"info", "ignored", "--args"}, env, dir_);
    ASSERT_EQ(second.status, 0);
    EXPECT_EQ(second.out, first.out);

    struct stat st {};
    ASSERT_EQ(stat((data / "key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The printed fingerprint is the SHA-256 of the certificate's DER.
    std::string digest = shell_output("openssl x509 -in '" + (data / "cert.pem").string() +
                                      "' -outform DER | openssl dgst -sha256 -r");
    std::string hex = first.out.substr(first.out.find("fingerprint: ") + 13, 95);
    hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
    EXPECT_EQ(digest.substr(0, 64), hex);
}

TEST_F(HostProcess, DefaultDataDirIsUnderTheWorkingDirectory) {
    ProcessResult r = run_host({"info"}, {"TARNO_DATA_DIR"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir_ / ".tarno-host" / "cert.pem"));
}

TEST_F(HostProcess, UncreatableDataDirIsReportedWithStatusOne) {
    std::ofstream(dir_ / "file") << "x";
    ProcessResult r =
        run_host({"info"}, {"TARNO_DATA_DIR=" + (dir_ / "file" / "sub").string()}, dir_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
}

TEST_F(HostProcess, UnknownSubcommandWarnsByFilter) {
    struct Case {
        std::string arg, filter;
        bool warned;
    } cases[] = {
        {"INFO", "warn", true},         {"--help", "info", true},
        {"Info", "error", false},       {"x", "", false},
        {"x", "bogus,info", true}, // half-valid value: fallback info
        {"x", "tarno_host=warn", true},
    };
    for (const auto& c : cases) {
        ProcessResult r = run_host(
            {c.arg},
            {"TARNO_DATA_DIR=" + (dir_ / "d").string(), "TARNO_LOG=" + c.filter, "NO_COLOR=1"},
            dir_);
        bool warned = r.out.find(" WARN tarno_host: unknown subcommand — launching UI anyway arg=" +
                                 c.arg) != std::string::npos;
        EXPECT_EQ(warned, c.warned) << c.arg << " / " << c.filter << "\n" << r.out;
    }
}

TEST_F(HostProcess, NoColorSwitch) {
    for (auto [value, colored] : {std::pair{"1", false}, {"", true}}) {
        ProcessResult r = run_host({"INFO"},
                                   {"TARNO_DATA_DIR=" + (dir_ / "d").string(), "TARNO_LOG=warn",
                                    std::string("NO_COLOR=") + value},
                                   dir_);
        ASSERT_NE(r.out.find("unknown subcommand"), std::string::npos);
        EXPECT_EQ(r.out.find("\x1b[") != std::string::npos, colored) << value;
    }
}

// `tarno-host info | head -0`, or a log pipe that went away: the lost output is dropped and
// the process ends as it would have, not by SIGPIPE.
TEST_F(HostProcess, ClosedStandardOutputIsNoReasonToDie) {
    const std::vector<std::string> env{"TARNO_DATA_DIR=" + (dir_ / "d").string(), "TARNO_LOG=warn"};
    for (const std::vector<std::string>& args : {std::vector<std::string>{"info"}, {"x"}}) {
        ProcessResult normal = run_host(args, env, dir_);
        ProcessResult closed = run_host(args, env, dir_, true);
        EXPECT_NE(normal.status, -1) << args[0];
        EXPECT_EQ(closed.status, normal.status) << args[0] << "\n" << closed.err;
    }
}

} // namespace
