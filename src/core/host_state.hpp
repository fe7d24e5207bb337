#pragma once
// The host's one shared state. Its fields never change after start-up; the shared
// members change only under their own locks.

#include "base/poison_mutex.hpp"
#include "core/auth.hpp"
#include "core/identity.hpp"
#include "core/prompts.hpp"
#include "core/reachability.hpp"
#include "core/trust_store.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace tarno::core {

using SharedAuthState = std::shared_ptr<base::PoisonMutex<AuthState>>;
using SharedPassword = std::shared_ptr<base::PoisonMutex<std::string>>;

struct HostState {
    Identity identity;
    SharedAuthState auth;
    TrustStorePtr trust;
    std::shared_ptr<PromptRegistry> prompts;
    SharedPassword password;
    std::uint32_t host_id = 0;
    SharedReachability reachability = std::make_shared<base::PoisonMutex<Reachability>>();
};

} // namespace tarno::core
