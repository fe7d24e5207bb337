#pragma once
// Password checks on threads of their own. One Argon2id check takes ~25 ms of CPU and 19 MiB;
// on the runtime's workers a flood of wrong passwords stalled every session. A few dedicated
// threads bound both the CPU and the memory that checks can take at once (a work area per
// thread, given back when it runs out of checks); a check waits its turn without holding a
// worker.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/task.hpp"

namespace tarno::core {

// Checks that run at once, host-wide.
inline constexpr unsigned kPasswordCheckThreads = 2;

class PasswordVerifier {
public:
    explicit PasswordVerifier(unsigned threads = kPasswordCheckThreads);
    // Checks still queued end with an error; running ones finish first.
    ~PasswordVerifier();
    PasswordVerifier(const PasswordVerifier&) = delete;
    PasswordVerifier& operator=(const PasswordVerifier&) = delete;

    // verify_password on one of the verifier's threads (a hash that does not parse is an error
    // "phc parse"). A task that stops waiting leaves the check to run; its result is dropped.
    base::Task<base::Result<bool>> verify(std::string candidate, std::string phc);

private:
    // What verify_password gave; its error text only says the hash did not parse.
    enum class Verdict { wrong, right, unusable_hash };
    struct Job {
        std::string candidate;
        std::string phc;
        base::OneshotSender<Verdict> done;
    };
    void run();

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The host's one verifier; its threads start with the first check.
PasswordVerifier& password_verifier();

} // namespace tarno::core
