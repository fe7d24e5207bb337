#include "media/x11/testing/private_display.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tarno::media::x11 {

namespace {

// Display numbers tried, from a start that differs between processes: high, so that no
// server the machine or the suite started on its own is near them.
constexpr int kFirstDisplay = 200;
constexpr int kDisplays = 200;

bool display_taken(int n) {
    const std::string number = std::to_string(n);
    return ::access(("/tmp/.X" + number + "-lock").c_str(), F_OK) == 0 ||
           ::access(("/tmp/.X11-unix/X" + number).c_str(), F_OK) == 0;
}

} // namespace

// The number is chosen here, not by Xvfb: with -displayfd alone it takes the lowest number
// whose socket it can open, and in a network namespace of its own (the browser tests) every
// abstract socket is free, so it replaced /tmp/.X11-unix/X0 of the suite's own server, which
// tests in other namespaces reach only through that file ("cannot connect to the X display").
PrivateDisplay::PrivateDisplay(int width, int height) {
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const int offset = static_cast<int>(::getpid() % kDisplays);
    for (int i = 0; i < kDisplays && display_.empty(); ++i) {
        const int n = kFirstDisplay + (offset + i) % kDisplays;
        if (display_taken(n))
            continue;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        const std::string name = ":" + std::to_string(n);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Xvfb writes its display number to fd 3 once it accepts connections.
            ::dup2(fds[1], 3);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("Xvfb", "Xvfb", name.c_str(), "-displayfd", "3", "-screen", "0",
                     screen.c_str(), "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            number.push_back(c);
        ::close(fds[0]);
        if (!number.empty()) {
            display_ = ":" + number;
        } else if (pid_ > 0) {
            // Taken meanwhile by another server: the next number.
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
}

PrivateDisplay::~PrivateDisplay() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

namespace {

class PrivateDisplayEnvironment : public ::testing::Environment {
public:
    PrivateDisplayEnvironment(int width, int height) : width_(width), height_(height) {}
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr)
            return; // display tests skip themselves
        display_ = std::make_unique<PrivateDisplay>(width_, height_);
        ASSERT_FALSE(display_->display().empty()) << "Xvfb did not start";
        ::setenv("DISPLAY", display_->display().c_str(), 1);
    }
    void TearDown() override { display_.reset(); }

private:
    int width_, height_;
    std::unique_ptr<PrivateDisplay> display_;
};

} // namespace

bool use_private_display_for_tests(int width, int height) {
    ::testing::AddGlobalTestEnvironment(new PrivateDisplayEnvironment(width, height));
    return true;
}

} // namespace tarno::media::x11
