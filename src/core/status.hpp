#pragma once
// The host status shown by the page, and the task that rotates the session password.

#include "base/clock.hpp"
#include "base/task.hpp"
#include "core/app_handle.hpp"

#include <chrono>
#include <string>

namespace tarno::core {

struct HostState;

inline constexpr auto kRotationPeriod = std::chrono::seconds(60);

// {"host_id":"000 000 007","fingerprint":"ab:…","password":"123456","rotates_in_secs":60,
//  "reachability":{…}} (reachability_json). The password is empty when its lock is poisoned.
std::string host_status_json(HostState& state);

// Emits "tarno://host-status"; a failure is logged and dropped.
void emit_status(AppHandle& app);

// One rotation: new password, hashed outside every lock, the hash stored before the text.
// A password that cannot be hashed is dropped (false) and the previous one stays in force.
bool rotate_password(HostState& state);

// Announces the status at once, then rotates every 60 s on a fixed grid (missed ticks
// fire back to back). Never completes.
base::Task<void> password_rotation_task(AppHandlePtr app,
                                        base::Clock& clock = base::steady_clock());

} // namespace tarno::core
