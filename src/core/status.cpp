#include "core/status.hpp"

#include "base/log.hpp"
#include "base/text_forms.hpp"
#include "core/host_state.hpp"
#include "core/password.hpp"
#include "protocol/json_writer.hpp"

namespace tarno::core {

std::string host_status_json(HostState& state) {
    std::string password;
    if (auto guard = state.password->lock(); guard.ok())
        password = **guard;
    std::string out;
    protocol::begin_object(out);
    protocol::write_string_field(out, "host_id", base::format_triplet(state.host_id));
    protocol::write_string_field(out, "fingerprint", base::colon_hex(state.identity.fingerprint));
    protocol::write_string_field(out, "password", password);
    protocol::write_u64_field(out, "rotates_in_secs",
                              static_cast<std::uint64_t>(kRotationPeriod.count()));
    protocol::write_member_name(out, "reachability");
    out += reachability_json(*state.reachability->lock_ignoring_poison());
    protocol::end_object(out);
    return out;
}

void emit_status(AppHandle& app) {
    auto state = app.host_state();
    if (auto st = app.emit(kHostStatusEvent, host_status_json(*state)); !st.ok())
        log::warn(log::kHostTarget, "emit host-status failed",
                  {log::field("error", st.error().display())});
}

bool rotate_password(HostState& state) {
    std::string password = generate_password();
    auto hash = hash_password(password, state.identity.fingerprint);
    if (!hash.ok()) {
        log::error(log::kHostTarget, "hash rotated password — keeping previous",
                   {log::field("error", hash.error().display())});
        return false;
    }
    // The two locks are never held together; a poisoned one skips only its own update.
    if (auto auth = state.auth->lock(); auth.ok())
        (*auth)->session_hash = std::move(*hash);
    if (auto text = state.password->lock(); text.ok())
        **text = std::move(password);
    return true;
}

base::Task<void> password_rotation_task(AppHandlePtr app, base::Clock& clock) {
    base::Interval interval(clock, kRotationPeriod);
    co_await interval.tick();
    emit_status(*app);
    while (true) {
        co_await interval.tick();
        auto state = app->host_state();
        if (rotate_password(*state))
            emit_status(*app);
    }
}

} // namespace tarno::core
