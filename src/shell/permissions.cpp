#include "shell/permissions.hpp"

#include <stdexcept>

namespace tarno::shell {

namespace {

// The commands each of our plugins offers. The dialog's ask and confirm are message boxes
// with other buttons, so they are permissions without commands of their own.
struct PluginCommands {
    std::string_view key;  // catalogue key
    std::string_view name; // as in "plugin:<name>|<command>"
    std::vector<std::string_view> commands;
};

const std::vector<PluginCommands>& plugin_commands() {
    static const std::vector<PluginCommands> list = {
        {"core:event", "event", {"listen", "unlisten"}},
        {"dialog", "dialog", {"message", "open", "save"}},
    };
    return list;
}

std::string permission_id(std::string_view prefix, std::string_view command) {
    std::string id(prefix);
    for (char c : command)
        id.push_back(c == '_' ? '-' : c);
    return id;
}

PluginEntry plugin_entry(const PluginCommands& p) {
    PluginEntry entry;
    PermissionGroup defaults{"default", "", {}};
    auto add_pair = [&](std::string_view name, std::string_view command) {
        auto allow = permission_id("allow-", name), deny = permission_id("deny-", name);
        entry.permissions[allow] = {allow, {std::string(command)}, {}};
        entry.permissions[deny] = {deny, {}, {std::string(command)}};
        defaults.members.push_back(allow);
    };
    for (auto c : p.commands)
        add_pair(c, c);
    if (p.key == "dialog") {
        add_pair("ask", "message");
        add_pair("confirm", "message");
    }
    entry.default_set = std::move(defaults);
    return entry;
}

} // namespace

LabelGlob LabelGlob::parse(std::string pattern) {
    if (pattern.empty())
        throw std::invalid_argument("empty window pattern");
    return LabelGlob(std::move(pattern));
}

bool LabelGlob::matches(std::string_view label) const {
    // Iterative '*' matching with one backtrack point.
    size_t p = 0, l = 0, star = std::string::npos, mark = 0;
    while (l < label.size()) {
        if (p < pattern_.size() && pattern_[p] == '*') {
            star = p++;
            mark = l;
        } else if (p < pattern_.size() && pattern_[p] == label[l]) {
            ++p, ++l;
        } else if (star != std::string::npos) {
            p = star + 1;
            l = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern_.size() && pattern_[p] == '*')
        ++p;
    return p == pattern_.size();
}

PermissionTable shell_permission_table() {
    PermissionTable table;
    PermissionGroup core{"default", "", {}};
    for (const auto& p : plugin_commands()) {
        table.plugins[std::string(p.key)] = plugin_entry(p);
        if (p.key.starts_with("core:"))
            core.members.push_back(std::string(p.key) + ":default");
    }
    table.plugins["core"] = PluginEntry{std::move(core), {}, {}, std::nullopt};

    // The one capability: "core:default" and "dialog:default" for window "main", local content.
    for (const auto& p : plugin_commands()) {
        const auto& entry = table.plugins.at(std::string(p.key));
        for (const auto& member : entry.default_set->members) {
            const auto& perm = entry.permissions.at(member);
            for (const auto& c : perm.allow) {
                CommandGrant g;
                g.windows.push_back(LabelGlob::parse("main"));
                table.grants.allowed["plugin:" + std::string(p.name) + "|" + c].push_back(
                    std::move(g));
            }
        }
    }
    return table;
}

namespace {

bool any_matches(const std::map<std::string, std::vector<CommandGrant>>& map, std::string_view key,
                 std::string_view label, bool local) {
    auto it = map.find(std::string(key));
    if (it == map.end())
        return false;
    for (const auto& g : it->second) {
        if ((g.context == GrantContext::local) != local)
            continue;
        for (const auto& w : g.windows)
            if (w.matches(label))
                return true;
    }
    return false;
}

} // namespace

bool command_allowed(const ResolvedGrants& grants, std::string_view key, std::string_view label,
                     bool local) {
    return !any_matches(grants.denied, key, label, local) &&
           any_matches(grants.allowed, key, label, local);
}

} // namespace tarno::shell
