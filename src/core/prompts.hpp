#pragma once
// Pending trust prompts: a session registers a prompt id with the sending end of a
// one-shot reply and waits; the page's answer finds the session by that id.

#include "base/async_mutex.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "protocol/types.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarno::core {

class AppHandle;

enum class Decision : std::uint8_t { trust, onetime, deny };

// "trust", "onetime" or "deny"; anything else is the unknown-variant error.
base::Result<Decision> decision_from_str(std::string_view text);

struct PromptRegistry {
    base::AsyncMutex mutex;
    // Guarded by `mutex`.
    std::unordered_map<std::string, base::OneshotSender<Decision>> pending;
};

// What the wait for the person's answer came to.
enum class TrustPromptResult : std::uint8_t { trust, onetime, deny, lost, timed_out };

inline constexpr auto kTrustPromptLimit = std::chrono::seconds(60);

// A version-4 UUID from the system's random source, 36 lowercase characters.
std::string make_prompt_id();

// {"id":…,"device_name":…,"fingerprint":<64 hex>}
std::string prompt_json(std::string_view id, std::string_view device_name,
                        const protocol::CertFingerprint& fingerprint);

// Registers a prompt, announces it, brings the window "main" forward and waits at most
// 60 s for the answer. The entry never outlives the wait, however the wait ends; a wait that
// ends without an answer (the limit, a lost reply slot, the waiter dropped) also emits
// "tarno://prompt-resolved", so the page drops the card.
base::Task<TrustPromptResult> await_trust_decision(AppHandle& app,
                                                   std::shared_ptr<PromptRegistry> prompts,
                                                   std::string device_name,
                                                   protocol::CertFingerprint fingerprint,
                                                   base::Clock& clock = base::steady_clock());

// The page's answer: hands `decision` to the session waiting under `id`, if any, and
// then emits "tarno://prompt-resolved". Unknown, answered and expired ids do nothing.
base::Task<void> resolve_trust_prompt(AppHandle& app, PromptRegistry& prompts, std::string id,
                                      Decision decision);

} // namespace tarno::core
