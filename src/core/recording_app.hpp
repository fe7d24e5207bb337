#pragma once
// Test-only stand-ins for the desktop shell: an AppHandle that records every emitted
// event and tray tooltip and a window that counts show and focus calls, plus a HostState on a
// real trust store with a chosen password and hash.

#include "base/clock.hpp"
#include "core/app_handle.hpp"
#include "core/host_state.hpp"
#include "core/test_support.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarno::core {

class RecordingWindow final : public Window {
public:
    base::Status show() override { return ++shows, base::Status{}; }
    base::Status hide() override { return ++hides, base::Status{}; }
    base::Status set_focus() override { return ++focuses, base::Status{}; }

    std::atomic<int> shows{0};
    std::atomic<int> hides{0};
    std::atomic<int> focuses{0};
};

struct RecordedEvent {
    std::string name;
    std::string payload;
    friend bool operator==(const RecordedEvent&, const RecordedEvent&) = default;
};

class RecordingApp final : public AppHandle {
public:
    RecordingApp(std::shared_ptr<HostState> state, base::Executor executor)
        : state_(std::move(state)), executor_(std::move(executor)) {}

    std::shared_ptr<HostState> host_state() override { return state_; }
    std::shared_ptr<Window> main_window() override { return window_; }
    base::Executor executor() override { return executor_; }

    base::Status emit(std::string_view event, std::string_view payload_json) override {
        std::lock_guard lock(m_);
        if (refuse_emits_)
            return base::Error("event loop gone");
        events_.push_back({std::string(event), std::string(payload_json)});
        cv_.notify_all();
        return {};
    }

    void set_tray_tooltip(std::string text) override {
        std::lock_guard lock(m_);
        tooltips_.push_back(std::move(text));
    }
    std::vector<std::string> tooltips() const {
        std::lock_guard lock(m_);
        return tooltips_;
    }

    // Later emits fail (and are not recorded).
    void refuse_emits() {
        std::lock_guard lock(m_);
        refuse_emits_ = true;
    }
    void remove_window() { window_.reset(); }

    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(m_);
        return events_;
    }
    std::vector<std::string> payloads_of(std::string_view name) const {
        std::lock_guard lock(m_);
        std::vector<std::string> out;
        for (const auto& e : events_)
            if (e.name == name)
                out.push_back(e.payload);
        return out;
    }

    // The n-th event (1-based), waiting for it at most `bound`.
    std::optional<RecordedEvent>
    wait_for_event(std::size_t n, std::chrono::seconds bound = std::chrono::seconds(20)) {
        std::unique_lock lock(m_);
        if (!cv_.wait_for(lock, bound, [&] { return events_.size() >= n; }))
            return std::nullopt;
        return events_[n - 1];
    }

    const std::shared_ptr<RecordingWindow>& window() const { return window_; }

private:
    std::shared_ptr<HostState> state_;
    base::Executor executor_;
    std::shared_ptr<RecordingWindow> window_ = std::make_shared<RecordingWindow>();
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<RecordedEvent> events_;
    std::vector<std::string> tooltips_;
    bool refuse_emits_ = false;
};

// A HostState whose trust store lives in `dir`. The identity is only a fingerprint:
// enough for hashing, the status record and the host id.
inline std::shared_ptr<HostState> test_host_state(const TempDir& dir,
                                                  const Fingerprint& fingerprint,
                                                  std::uint32_t host_id, std::string password,
                                                  std::string session_hash) {
    auto state = std::make_shared<HostState>();
    state->identity.fingerprint = fingerprint;
    state->host_id = host_id;
    state->auth =
        std::make_shared<base::PoisonMutex<AuthState>>(AuthState{std::move(session_hash), {}});
    auto trust = open_trust_store(dir.path());
    if (trust.ok())
        state->trust = std::move(trust).value();
    state->prompts = std::make_shared<PromptRegistry>();
    state->password = std::make_shared<base::PoisonMutex<std::string>>(std::move(password));
    return state;
}

// Leaves `mutex` poisoned, as a holder that failed half-way would.
template <class T> void poison(base::PoisonMutex<T>& mutex) {
    try {
        auto guard = mutex.lock_ignoring_poison();
        throw 1;
    } catch (int) {
    }
}

// A ManualClock that also records every deadline slept on, so a test can wait until a
// task has armed its timer (and so is parked) before moving time.
class WatchedClock final : public base::Clock {
public:
    explicit WatchedClock(TimePoint start = TimePoint{} + std::chrono::hours(1)) : inner_(start) {}

    TimePoint now() const override { return inner_.now(); }
    base::Task<void> sleep_until(TimePoint deadline) override {
        {
            std::lock_guard lock(m_);
            deadlines_.push_back(deadline);
            cv_.notify_all();
        }
        co_await inner_.sleep_until(deadline);
    }
    void advance(Duration d) { inner_.advance(d); }

    std::vector<TimePoint> deadlines() const {
        std::lock_guard lock(m_);
        return deadlines_;
    }
    // True once `n` sleeps have started, waiting for that at most `bound`.
    bool wait_for_sleeps(std::size_t n, std::chrono::seconds bound = std::chrono::seconds(20)) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, bound, [&] { return deadlines_.size() >= n; });
    }

private:
    base::ManualClock inner_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<TimePoint> deadlines_;
};

} // namespace tarno::core
