#include "core/auth_async.hpp"

namespace tarno::core {

namespace {

// A check's place among the pending ones, given back if the task ends before it is counted.
class PendingPlace {
public:
    PendingPlace(base::PoisonMutex<AuthState>& auth, const PasswordCheck& check)
        : auth_(&auth), check_(&check) {}
    ~PendingPlace() {
        if (!auth_)
            return;
        auto guard = auth_->lock_ignoring_poison();
        abandon_authentication(*guard, *check_);
    }
    PendingPlace(const PendingPlace&) = delete;
    PendingPlace& operator=(const PendingPlace&) = delete;
    void counted() { auth_ = nullptr; }

private:
    base::PoisonMutex<AuthState>* auth_;
    const PasswordCheck* check_;
};

} // namespace

base::Task<base::Result<AuthOutcome>>
authenticate_off_workers(base::PoisonMutex<AuthState>& auth, protocol::AuthMessage message,
                         std::optional<protocol::CertFingerprint> peer_fingerprint,
                         TrustStore& store, PasswordVerifier& verifier, const base::Clock& clock) {
    for (;;) {
        std::optional<PasswordCheck> check;
        std::optional<base::OneshotReceiver<bool>> ended;
        {
            TARNO_CO_TRY(auto guard, auth.lock());
            auto step = begin_authentication(*guard, message, peer_fingerprint, store, clock);
            if (auto* outcome = std::get_if<AuthOutcome>(&step))
                co_return std::move(*outcome);
            if (auto* pending = std::get_if<PasswordCheck>(&step))
                check = std::move(*pending);
            else
                ended = wait_for_pending_check(*guard);
        }
        if (ended) {
            (void)co_await ended->recv();
            continue; // decided anew, as if it came after the check that ended
        }

        PendingPlace place(auth, *check);
        auto verified = co_await verifier.verify(check->candidate, check->session_hash);
        {
            auto guard = auth.lock();
            if (guard) {
                place.counted();
                co_return finish_authentication(**guard, *check, verified, clock);
            }
        }
        co_return base::Error("lock poisoned"); // the place is given back all the same
    }
}

} // namespace tarno::core
