#include "core/ui_commands.hpp"

#include "base/text_forms.hpp"
#include "core/host_state.hpp"
#include "core/status.hpp"
#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

namespace tarno::core {

namespace {

using protocol::JsonValue;

CommandResult fail(const base::Error& e) {
    return base::Error(e.display());
}

// The shell's own argument decoding: a missing argument or one of the wrong kind.
base::Error bad_arg(std::string_view command, std::string_view key, std::string_view why) {
    return base::Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, why));
}

base::Result<JsonValue> parse_args(std::string_view command, std::string_view args_json) {
    if (args_json.empty())
        return JsonValue{};
    protocol::JsonReader reader(args_json);
    auto value = reader.parse_any();
    if (value.ok()) {
        if (auto end = reader.end(); !end.ok())
            value = end.error();
    }
    if (!value.ok())
        return base::Error(
            fmt::format("invalid args for command `{}`: {}", command, value.error().display()));
    return std::move(value).value();
}

base::Result<std::string> string_arg(std::string_view command, const JsonValue& args,
                                     std::string_view key) {
    if (args.kind == JsonValue::Kind::Object) {
        for (const auto& m : args.object) {
            if (m.name != key)
                continue;
            if (m.value.kind != JsonValue::Kind::String)
                return bad_arg(command, key, "expected a string");
            return m.value.s;
        }
    }
    return bad_arg(command, key, fmt::format("command {} missing required key {}", command, key));
}

} // namespace

base::Result<protocol::CertFingerprint> hex_fingerprint_decode(std::string_view text) {
    if (text.size() % 2 != 0)
        return base::Error("hex length not even");
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return base::Error("invalid digit found in string");
        bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    protocol::CertFingerprint fp;
    if (bytes.size() != fp.bytes.size())
        return base::Error("fingerprint must be 32 bytes / 64 hex chars");
    std::copy(bytes.begin(), bytes.end(), fp.bytes.begin());
    return fp;
}

std::string get_status(HostState& state) {
    return host_status_json(state);
}

CommandResult list_trusted(HostState& state) {
    auto records = list_pinned(*state.trust);
    if (!records.ok())
        return fail(records.error());
    std::string out = "[";
    for (size_t i = 0; i < records->size(); ++i) {
        const auto& r = (*records)[i];
        if (i)
            out.push_back(',');
        protocol::begin_object(out);
        protocol::write_string_field(out, "fingerprint", base::hex_lower(r.fingerprint.bytes));
        protocol::write_string_field(out, "device_name", r.device_name);
        protocol::write_u64_field(out, "first_seen_unix", r.first_seen_unix);
        protocol::write_u64_field(out, "last_seen_unix", r.last_seen_unix);
        protocol::write_bool_field(out, "revoked", r.revoked);
        protocol::end_object(out);
    }
    out.push_back(']');
    return out;
}

CommandResult revoke_client(HostState& state, std::string_view fingerprint_hex) {
    auto fp = hex_fingerprint_decode(fingerprint_hex);
    if (!fp.ok())
        return fail(fp.error());
    if (auto st = revoke_pinned(*state.trust, *fp); !st.ok())
        return fail(st.error());
    return std::string("null");
}

bool invoke_handler(const AppHandlePtr& app, std::string_view command, std::string_view args_json,
                    Responder respond) {
    if (command == "get_status") {
        respond(get_status(*app->host_state()));
    } else if (command == "list_trusted") {
        respond(list_trusted(*app->host_state()));
    } else if (command == "revoke_client") {
        auto args = parse_args(command, args_json);
        if (!args.ok())
            return respond(std::move(args).error()), true;
        auto fp = string_arg(command, *args, "fingerprint");
        if (!fp.ok())
            return respond(std::move(fp).error()), true;
        respond(revoke_client(*app->host_state(), *fp));
    } else if (command == "resolve_trust_prompt") {
        auto args = parse_args(command, args_json);
        if (!args.ok())
            return respond(std::move(args).error()), true;
        auto id = string_arg(command, *args, "id");
        if (!id.ok())
            return respond(std::move(id).error()), true;
        auto decision_text = string_arg(command, *args, "decision");
        if (!decision_text.ok())
            return respond(std::move(decision_text).error()), true;
        auto decision = decision_from_str(*decision_text);
        if (!decision.ok())
            return respond(bad_arg(command, "decision", decision.error().display())), true;
        // The registry lock is asynchronous: run as a task, never on the UI thread.
        auto task = [](AppHandlePtr app, std::string id, Decision d,
                       Responder respond) -> base::Task<void> {
            auto state = app->host_state();
            co_await resolve_trust_prompt(*app, *state->prompts, std::move(id), d);
            respond(std::string("null"));
        };
        boost::asio::co_spawn(app->executor(),
                              task(app, std::move(*id), *decision, std::move(respond)),
                              boost::asio::detached);
    } else {
        return false;
    }
    return true;
}

} // namespace tarno::core
