#include "core/password_verifier.hpp"

#include <openssl/crypto.h>
#include <pthread.h>

#include "core/argon2_memory.hpp"
#include "core/password.hpp"

namespace tarno::core {

PasswordVerifier::PasswordVerifier(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([this] { run(); });
}

PasswordVerifier::~PasswordVerifier() {
    {
        std::lock_guard lock(m_);
        stopping_ = true;
        jobs_.clear(); // their senders go unsent: the waiters see the end
    }
    cv_.notify_all();
    for (auto& t : threads_)
        t.join();
}

base::Task<base::Result<bool>> PasswordVerifier::verify(std::string candidate, std::string phc) {
    auto [done, result] = base::oneshot<Verdict>();
    {
        std::lock_guard lock(m_);
        jobs_.push_back(Job{std::move(candidate), std::move(phc), std::move(done)});
    }
    cv_.notify_one();
    const auto verdict = co_await result.recv();
    if (!verdict)
        co_return base::Error("password check stopped");
    if (*verdict == Verdict::unusable_hash)
        co_return base::Error("phc parse");
    co_return *verdict == Verdict::right;
}

void PasswordVerifier::run() {
    pthread_setname_np(pthread_self(), "tarno-password");
    KeptArgon2Memory work_area; // reused from one check to the next while checks queue up
    for (;;) {
        std::unique_lock lock(m_);
        if (jobs_.empty() && !stopping_) {
            lock.unlock();
            work_area.release(); // idle: the memory goes back
            lock.lock();
        }
        cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_)
            return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        const auto verified = verify_password(job.candidate, job.phc);
        OPENSSL_cleanse(job.candidate.data(), job.candidate.size());
        job.done.send(!verified.ok() ? Verdict::unusable_hash
                      : *verified    ? Verdict::right
                                     : Verdict::wrong);
    }
}

PasswordVerifier& password_verifier() {
    static PasswordVerifier verifier;
    return verifier;
}

} // namespace tarno::core
