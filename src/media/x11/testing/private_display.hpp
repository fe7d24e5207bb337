#pragma once
// For tests: an Xvfb of their own, so that no other test's windows appear in a picture
// being checked.

#include <string>
#include <sys/types.h>

namespace tarno::media::x11 {

class PrivateDisplay {
public:
    // Starts Xvfb with one screen of this size; display() is empty when it did not start.
    PrivateDisplay(int width, int height);
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    const std::string& display() const { return display_; } // ":N"

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Registers a global test environment that, when $DISPLAY is set, points it at a new
// private display for the whole test program.
bool use_private_display_for_tests(int width, int height);

} // namespace tarno::media::x11
