#include "core/startup.hpp"

#include "base/log.hpp"
#include "base/text_forms.hpp"
#include "base/utf8.hpp"
#include "core/data_dir.hpp"
#include "core/password.hpp"

#include <cstdlib>

namespace tarno::core {

base::Result<std::shared_ptr<HostState>> build_host_state() {
    const auto dir = data_dir();
    TARNO_CHECK(create_data_dir(dir));
    TARNO_TRY(auto identity, load_or_create_identity(dir));
    TARNO_TRY(auto trust, open_trust_store(dir));

    // The listing is part of the event: made only when the event is written, and a
    // store that cannot be listed stops start-up before any window exists.
    if (log::enabled(log::Level::Info, log::kHostTarget)) {
        TARNO_TRY(auto pinned, list_pinned(*trust));
        log::info(log::kHostTarget, "tarno-host identity ready",
                  {log::field("fingerprint", base::colon_hex(identity.fingerprint)),
                   log::field("pinned", static_cast<std::uint64_t>(pinned.size()))});
    }

    std::string password = generate_password();
    TARNO_TRY(
        auto hash,
        hash_password(password, identity.fingerprint).context("hash initial session password"));

    auto state = std::make_shared<HostState>();
    state->host_id = host_id_from_fingerprint(identity.fingerprint);
    state->identity = std::move(identity);
    state->auth = std::make_shared<base::PoisonMutex<AuthState>>(AuthState{std::move(hash), {}});
    state->trust = std::move(trust);
    state->prompts = std::make_shared<PromptRegistry>();
    state->password = std::make_shared<base::PoisonMutex<std::string>>(std::move(password));
    return state;
}

std::string signaling_url_from_value(const std::optional<std::string>& value) {
    if (value && base::valid_utf8(*value))
        return *value;
    return std::string(kDefaultSignalingUrl);
}

std::string signaling_url() {
    const char* v = std::getenv("TARNO_SIGNALING");
    return signaling_url_from_value(v ? std::optional<std::string>(v) : std::nullopt);
}

} // namespace tarno::core
