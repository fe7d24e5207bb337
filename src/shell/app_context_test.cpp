#include "shell/app_context.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tarno::shell {
namespace {

TEST(AppContext, DescribesTheOneWindowAndThePackage) {
    const auto ctx = generated_context(embedded_ui_assets());
    EXPECT_EQ(ctx.config.product_name, "Tarno Host");
    EXPECT_EQ(ctx.config.identifier, "dev.tarno.host");
    EXPECT_EQ(ctx.config.version, "0.1.0");
    EXPECT_EQ(ctx.package.version, (SemVer{0, 1, 0, "", ""}));
    EXPECT_EQ(ctx.package.authors, "");
    EXPECT_EQ(ctx.package.description, "");
    EXPECT_EQ(ctx.package.crate_name, "tarno-host");
    EXPECT_FALSE(ctx.config.csp);
    EXPECT_EQ(ctx.config.dev_url.port, 5174);
    EXPECT_EQ(ctx.config.dev_url.path, "/");

    ASSERT_EQ(ctx.config.windows.size(), 1u);
    const auto& w = ctx.config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Tarno Host");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(std::tie(w.width, w.height), std::make_tuple(720, 540));
    EXPECT_EQ(w.min_width, 540);
    EXPECT_EQ(w.min_height, 360);
    EXPECT_FALSE(w.max_width || w.max_height || w.center);
    EXPECT_TRUE(w.visible && w.focus && w.resizable && w.closable && w.drag_drop);

    ASSERT_NE(ctx.default_window_icon, nullptr);
    EXPECT_EQ(ctx.default_window_icon->size(), 4096u);
    EXPECT_FALSE(ctx.app_icon || ctx.tray_icon);
}

TEST(AppContext, FixedValuesParse) {
    EXPECT_EQ(SemVer::parse("1.22.3-rc.1+b7"), (SemVer{1, 22, 3, "rc.1", "b7"}));
    for (const char* bad : {"0.1", "0.1.x", "01.1.0", "", "1..0"})
        EXPECT_THROW(SemVer::parse(bad), std::invalid_argument) << bad;
    EXPECT_THROW(DevUrl::parse("localhost:5174"), std::invalid_argument);
    EXPECT_THROW(DevUrl::parse("http://localhost:99999/"), std::invalid_argument);
}

TEST(Permissions, CatalogueHoldsAnAllowAndADenyPerCommand) {
    const auto table = shell_permission_table();
    for (const auto& [key, entry] : table.plugins) {
        ASSERT_TRUE(entry.default_set) << key;
        EXPECT_EQ(entry.default_set->identifier, "default");
        EXPECT_TRUE(entry.sets.empty());
        EXPECT_FALSE(entry.global_scope_schema);
        for (const auto& [id, perm] : entry.permissions) {
            EXPECT_EQ(id, perm.identifier);
            EXPECT_EQ(perm.allow.size() + perm.deny.size(), 1u) << id;
        }
        for (const auto& member : entry.default_set->members)
            if (key != "core") {
                EXPECT_TRUE(member.starts_with("allow-")) << member;
            }
    }
    EXPECT_TRUE(table.plugins.at("core").permissions.empty());
    EXPECT_EQ(table.plugins.at("core").default_set->members,
              std::vector<std::string>{"core:event:default"});
    EXPECT_EQ(table.plugins.at("core:event").permissions.size(), 4u);
    const auto& dialog = table.plugins.at("dialog");
    EXPECT_EQ(dialog.permissions.size(), 10u);
    EXPECT_EQ(dialog.permissions.at("allow-ask").allow, std::vector<std::string>{"message"});
    EXPECT_EQ(dialog.permissions.at("allow-confirm").allow, std::vector<std::string>{"message"});
    EXPECT_TRUE(table.grants.denied.empty());
    EXPECT_FALSE(table.grants.app_permissions_declared);
}

TEST(Permissions, GrantsReachOnlyWindowMainWithOwnContent) {
    const auto grants = shell_permission_table().grants;
    struct Case {
        const char* key;
        const char* label;
        bool local;
        bool allowed;
    };
    const Case cases[] = {
        {"plugin:event|listen", "main", true, true},
        {"plugin:event|unlisten", "main", true, true},
        {"plugin:dialog|message", "main", true, true},
        {"plugin:dialog|open", "main", true, true},
        {"plugin:dialog|save", "main", true, true},
        {"plugin:event|listen", "other", true, false},
        {"plugin:event|listen", "main2", true, false},
        {"plugin:event|listen", "main", false, false},
        {"plugin:window|close", "main", true, false},
        {"plugin:event|emit", "main", true, false},
        {"get_status", "main", true, false}, // application commands are not in the table
    };
    for (const auto& c : cases)
        EXPECT_EQ(command_allowed(grants, c.key, c.label, c.local), c.allowed)
            << c.key << " " << c.label << " " << c.local;
}

TEST(Permissions, LabelGlob) {
    EXPECT_TRUE(LabelGlob::parse("main").matches("main"));
    EXPECT_FALSE(LabelGlob::parse("main").matches("mainx"));
    EXPECT_TRUE(LabelGlob::parse("m*n").matches("mxxn"));
    EXPECT_TRUE(LabelGlob::parse("*").matches(""));
    EXPECT_FALSE(LabelGlob::parse("a*b").matches("ab c"));
    EXPECT_THROW(LabelGlob::parse(""), std::invalid_argument);
}

} // namespace
} // namespace tarno::shell
