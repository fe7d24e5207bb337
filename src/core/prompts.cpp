#include "core/prompts.hpp"

#include "base/log.hpp"
#include "base/text_forms.hpp"
#include "base/timeout.hpp"
#include "core/app_handle.hpp"
#include "protocol/decode_error.hpp"
#include "protocol/json_writer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <openssl/rand.h>

namespace tarno::core {

namespace {

// "tarno://prompt-resolved" for `id`: its card can no longer be answered. A failed emit
// changes nothing for the session.
void announce_resolved(AppHandle& app, std::string_view id) {
    std::string payload;
    protocol::write_string_value(payload, id);
    (void)app.emit(kPromptResolvedEvent, payload);
}

// Removes the prompt's entry when the wait ends without a decision, and also when the
// waiting session itself is dropped mid-wait, so no entry outlives its session. Either way
// the page is told, so that no card stays for a prompt nobody waits for.
class EntryGuard {
public:
    EntryGuard(AppHandle& app, std::shared_ptr<PromptRegistry> prompts, base::Executor ex,
               std::string id)
        : app_(app), prompts_(std::move(prompts)), ex_(std::move(ex)), id_(std::move(id)) {}
    EntryGuard(const EntryGuard&) = delete;
    EntryGuard& operator=(const EntryGuard&) = delete;
    ~EntryGuard() {
        if (!armed_)
            return;
        // The session holds the application handle for as long as this frame lives; the
        // removal task below may run later, so the page is told here.
        announce_resolved(app_, id_);
        // The destructor cannot wait for the lock: remove from a task of its own.
        boost::asio::co_spawn(ex_, remove(prompts_, id_), boost::asio::detached);
    }

    static base::Task<void> remove(std::shared_ptr<PromptRegistry> prompts, std::string id) {
        auto lock = co_await prompts->mutex.lock();
        prompts->pending.erase(id);
    }
    // Removes now (the normal path for a lost reply or the time limit). Stays armed until
    // done: an abort while waiting for the lock still removes the entry.
    base::Task<void> remove_now() {
        co_await remove(prompts_, id_);
        armed_ = false;
        announce_resolved(app_, id_);
    }
    void disarm() { armed_ = false; }

private:
    AppHandle& app_;
    std::shared_ptr<PromptRegistry> prompts_;
    base::Executor ex_;
    std::string id_;
    bool armed_ = true;
};

} // namespace

base::Result<Decision> decision_from_str(std::string_view text) {
    if (text == "trust")
        return Decision::trust;
    if (text == "onetime")
        return Decision::onetime;
    if (text == "deny")
        return Decision::deny;
    static constexpr std::string_view kNames[] = {"trust", "onetime", "deny"};
    return protocol::unknown_variant(text, kNames).to_error();
}

std::string make_prompt_id() {
    std::uint8_t b[16];
    if (RAND_bytes(b, sizeof b) != 1)
        std::abort();                                       // no safe id without a random source
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40); // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80); // RFC 4122 variant
    std::string hex = base::hex_lower(b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string prompt_json(std::string_view id, std::string_view device_name,
                        const protocol::CertFingerprint& fingerprint) {
    std::string out;
    protocol::begin_object(out);
    protocol::write_string_field(out, "id", id);
    protocol::write_string_field(out, "device_name", device_name);
    protocol::write_string_field(out, "fingerprint", base::hex_lower(fingerprint.bytes));
    protocol::end_object(out);
    return out;
}

base::Task<TrustPromptResult> await_trust_decision(AppHandle& app,
                                                   std::shared_ptr<PromptRegistry> prompts,
                                                   std::string device_name,
                                                   protocol::CertFingerprint fingerprint,
                                                   base::Clock& clock) {
    const std::string id = make_prompt_id();
    auto [sender, receiver] = base::oneshot<Decision>();
    {
        auto lock = co_await prompts->mutex.lock();
        prompts->pending.insert_or_assign(id, std::move(sender));
    }
    EntryGuard entry(app, prompts, co_await boost::asio::this_coro::executor, id);

    if (auto st = app.emit(kTrustPromptEvent, prompt_json(id, device_name, fingerprint)); !st.ok())
        log::warn(log::kHostTarget, "emit trust-prompt failed",
                  {log::field("error", st.error().display())});
    show_main_window(app);

    auto answer = co_await base::timeout(clock, kTrustPromptLimit, receiver.recv());
    // Stop receiving first: an answer racing the limit then finds the slot closed. One that
    // got in before the close was already announced to the page, so it counts.
    receiver.close();
    std::optional<Decision> decision = answer.ok() ? *answer : receiver.try_recv();
    if (decision) {
        entry.disarm(); // the answering side took the entry
        switch (*decision) {
        case Decision::trust:
            co_return TrustPromptResult::trust;
        case Decision::onetime:
            co_return TrustPromptResult::onetime;
        case Decision::deny:
            co_return TrustPromptResult::deny;
        }
    }
    co_await entry.remove_now();
    co_return answer.ok() ? TrustPromptResult::lost : TrustPromptResult::timed_out;
}

base::Task<void> resolve_trust_prompt(AppHandle& app, PromptRegistry& prompts, std::string id,
                                      Decision decision) {
    std::optional<base::OneshotSender<Decision>> sender;
    {
        auto lock = co_await prompts.mutex.lock();
        if (auto it = prompts.pending.find(id); it != prompts.pending.end()) {
            sender.emplace(std::move(it->second));
            prompts.pending.erase(it);
        }
    }
    if (!sender)
        co_return;
    if (!sender->send(decision))
        co_return; // the waiter gave up (and told the page): the answer is discarded
    announce_resolved(app, id);
}

} // namespace tarno::core
