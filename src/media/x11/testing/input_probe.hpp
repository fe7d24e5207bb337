#pragma once
// For tests: the pointer and the keyboard of $DISPLAY as another X client sees them.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tarno::media::x11 {

struct PointerPosition {
    std::int32_t x = 0; // root-window pixels
    std::int32_t y = 0;
    friend bool operator==(const PointerPosition&, const PointerPosition&) = default;
};

// None when the display cannot be asked.
std::optional<PointerPosition> probe_pointer();

// Whether the key whose unshifted symbol is `keysym` is held; none when the display cannot
// be asked or has no such key.
std::optional<bool> probe_key_down(std::uint32_t keysym);

// The pointer and keyboard belong to the whole display: the input tests of every process
// take turns, each holding this lock on $DISPLAY while it runs.
class DisplayInputLock {
public:
    explicit DisplayInputLock(const std::string& display) {
        const std::string path = "/tmp/tarno-input-test" + display + ".lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    DisplayInputLock(const DisplayInputLock&) = delete;
    DisplayInputLock& operator=(const DisplayInputLock&) = delete;
    ~DisplayInputLock() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

} // namespace tarno::media::x11
