#pragma once
// What the page may call of the shell's own plugin commands: the catalogue of the plugins with
// their permissions and default sets, and the grants of the window "main" resolved from it.
// The application's four UI commands are not in the table.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarno::shell {

struct CommandPermission {
    std::string identifier;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct PermissionGroup {
    std::string identifier;
    std::string description;
    std::vector<std::string> members;
};

struct PluginEntry {
    std::optional<PermissionGroup> default_set;
    std::map<std::string, CommandPermission> permissions;
    std::map<std::string, PermissionGroup> sets;
    std::optional<std::string> global_scope_schema;
};

// A window-label pattern: '*' matches any run of characters, everything else itself.
class LabelGlob {
public:
    // Throws std::invalid_argument for an empty pattern.
    static LabelGlob parse(std::string pattern);
    bool matches(std::string_view label) const;
    const std::string& pattern() const { return pattern_; }

private:
    explicit LabelGlob(std::string p) : pattern_(std::move(p)) {}
    std::string pattern_;
};

enum class GrantContext : std::uint8_t { local, remote };

struct CommandGrant {
    GrantContext context = GrantContext::local;
    std::string remote_url; // only for remote
    std::vector<LabelGlob> windows;
    std::vector<LabelGlob> webviews;
    std::optional<std::uint64_t> scope;
};

struct ResolvedGrants {
    std::map<std::string, std::vector<CommandGrant>> allowed;
    std::map<std::string, std::vector<CommandGrant>> denied;
    bool app_permissions_declared = false;
};

struct PermissionTable {
    std::map<std::string, PluginEntry> plugins;
    ResolvedGrants grants;
};

// The shell's catalogue and the grants of the "main" capability (every default set, window
// "main", local content). Throws on a pattern that does not parse.
PermissionTable shell_permission_table();

// Whether the page in window `label` may run plugin command `key` ("plugin:event|listen").
// `local`: the page shown is the application's own content.
bool command_allowed(const ResolvedGrants& grants, std::string_view key, std::string_view label,
                     bool local);

} // namespace tarno::shell
