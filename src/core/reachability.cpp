#include "core/reachability.hpp"

#include "base/log.hpp"
#include "base/text_forms.hpp"
#include "base/utf8.hpp"
#include "core/host_state.hpp"
#include "protocol/json_writer.hpp"

#include <algorithm>
#include <chrono>

namespace tarno::core {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";    // U+2026

// One line of valid UTF-8, at most kReasonLength characters: a server's text may hold anything.
std::string fit_reason(std::string_view text) {
    std::string out;
    std::size_t chars = 0;
    bool cut = false;
    while (!text.empty()) {
        const auto step = base::decode_utf8(text);
        std::string_view piece = step.valid ? text.substr(0, step.length) : kReplacement;
        const char32_t c = step.valid ? step.code_point : U'\uFFFD';
        // Control characters and line breaks become blanks.
        if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029)
            piece = " ";
        text.remove_prefix(step.length);
        if (piece == " " && (out.empty() || out.back() == ' '))
            continue;
        if (chars == kReasonLength) {
            cut = true;
            break;
        }
        out += piece;
        ++chars;
    }
    // The page puts its own full stop after the reason.
    while (!out.empty() && (out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    if (cut)
        out += kEllipsis;
    return out;
}

std::string_view state_name(Reach state) {
    switch (state) {
    case Reach::online:
        return "online";
    case Reach::offline:
        return "offline";
    case Reach::connecting:
        break;
    }
    return "connecting";
}

} // namespace

Reachability Reachability::online(std::uint32_t host_id) {
    Reachability r;
    r.state = Reach::online;
    r.host_id = host_id;
    return r;
}

Reachability Reachability::offline(std::string_view reason, const base::Clock& clock,
                                   base::Clock::TimePoint retry_at) {
    Reachability r;
    r.state = Reach::offline;
    r.reason = fit_reason(reason);
    r.clock = &clock;
    r.retry_at = retry_at;
    return r;
}

std::string reachability_json(const Reachability& r) {
    std::string out;
    protocol::begin_object(out);
    protocol::write_string_field(out, "state", state_name(r.state));
    if (r.state == Reach::online)
        protocol::write_string_field(out, "host_id", base::format_triplet(r.host_id));
    if (r.state == Reach::offline) {
        protocol::write_string_field(out, "reason", r.reason);
        const auto left = r.clock ? r.retry_at - r.clock->now() : base::Clock::Duration{};
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        protocol::write_u64_field(out, "retry_in_ms",
                                  static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)));
    }
    protocol::end_object(out);
    return out;
}

std::string reachability_tray_text(const Reachability& r) {
    switch (r.state) {
    case Reach::online:
        return "Tarno Host — Online";
    case Reach::offline:
        return "Tarno Host — Offline: " + r.reason;
    case Reach::connecting:
        break;
    }
    return "Tarno Host — Connecting…";
}

void set_reachability(AppHandle& app, Reachability r) {
    auto state = app.host_state();
    // Held while the news goes out, so that the page and the tray see the changes in order.
    auto stored = state->reachability->lock_ignoring_poison();
    *stored = std::move(r);
    if (auto st = app.emit(kReachabilityEvent, reachability_json(*stored)); !st.ok())
        log::warn(log::kHostTarget, "emit reachability failed",
                  {log::field("error", st.error().display())});
    app.set_tray_tooltip(reachability_tray_text(*stored));
}

} // namespace tarno::core
