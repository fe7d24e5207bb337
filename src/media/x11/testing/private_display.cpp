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

PrivateDisplay::PrivateDisplay(int width, int height) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return;
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    pid_ = ::fork();
    if (pid_ == 0) {
        // Xvfb writes its display number to fd 3 once it accepts connections.
        ::dup2(fds[1], 3);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten",
                 "tcp", "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
        number.push_back(c);
    ::close(fds[0]);
    if (!number.empty())
        display_ = ":" + number;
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
