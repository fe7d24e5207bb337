// The real window under the test X server: the embedded page, the bridge to the real host
// core, the tray menu and the window's close and show. Skipped without a display.

#include "shell/testing/shell_access.hpp"

#include "base/text_forms.hpp"
#include "core/host_state.hpp"
#include "core/prompts.hpp"
#include "core/reachability.hpp"
#include "core/test_support.hpp"
#include "core/trust_store.hpp"
#include "core/ui_commands.hpp"
#include "shell/run_ui.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>

namespace tarno::shell {
namespace {

using namespace std::chrono_literals;
using testing::evaluate;
using testing::iterate_until;

constexpr auto kBound = 30s;

class ShellWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "no DISPLAY";
        ::setenv("TARNO_DATA_DIR", dir_.path().c_str(), 1);
        ::setenv("TARNO_SIGNALING", "", 1);
    }

    // The value of `expr` in `label`'s page once it is `expected`; the last value seen if the
    // bound passes first.
    std::string wait_for(App& app, const std::string& expr, const std::string& expected,
                         std::string_view label = "main") {
        std::string last;
        iterate_until(
            [&] {
                auto v = evaluate(app, label, expr);
                last = v.ok() ? *v : "error: " + v.error().display();
                return last == expected;
            },
            kBound);
        return last;
    }

    // Runs the async `expr` in the page; its settled outcome as {"ok":…} or {"err":"…"}.
    std::string settle(App& app, const std::string& expr, std::string_view label = "main") {
        auto started = evaluate(app, label,
                                "window.__r = undefined; Promise.resolve().then(() => " + expr +
                                    ").then(v => window.__r = {ok: v}, e => window.__r = {err: "
                                    "String(e && e.message || e)}); 0");
        if (!started.ok())
            return "error: " + started.error().display();
        std::string last;
        iterate_until(
            [&] {
                auto v = evaluate(app, label, "window.__r === undefined ? '' : window.__r");
                last = v.ok() ? *v : "";
                return !last.empty() && last != "\"\"";
            },
            kBound);
        return last;
    }

    static std::string json_text(std::string_view s) {
        std::string out = "\"";
        out += s;
        return out + "\"";
    }

    core::TempDir dir_;
};

// A client pinned before start, shown in the table.
protocol::PinnedClient pinned_client() {
    protocol::PinnedClient c;
    c.fingerprint.bytes.fill(0xab);
    c.device_name = "Office <i>PC</i>";
    c.first_seen_unix = c.last_seen_unix = 1700000000;
    return c;
}

TEST_F(ShellWindow, PageShowsTheHostAndAnswersPromptsRevokesAndSurvivesClose) {
    auto built = build_ui(nullptr);
    ASSERT_TRUE(built.ok()) << built.error().full();
    auto app = *built;
    auto state = app->host_state();
    const auto client = pinned_client();
    ASSERT_TRUE(core::put_pinned(*state->trust, client.fingerprint, client).ok());
    ASSERT_TRUE(app->launch().ok());

    // The embedded page leaves "Loading…" with the real host id and password.
    const auto host_id = base::format_triplet(state->host_id);
    const auto password = *state->password->lock_ignoring_poison();
    EXPECT_EQ(wait_for(*app, "document.querySelector('.status code.big')?.textContent ?? ''",
                       json_text(host_id)),
              json_text(host_id));
    EXPECT_EQ(*evaluate(*app, "main", "document.querySelector('code.password').textContent"),
              json_text(password));
    EXPECT_EQ(*evaluate(*app, "main", "document.body.innerText.includes('Loading…')"), "false");
    EXPECT_EQ(testing::page_uri(*app, "main"), "tarno://localhost/index.html");
    EXPECT_EQ(wait_for(*app, "document.querySelector('.trusted td')?.textContent ?? ''",
                       json_text("Office <i>PC</i>")),
              json_text("Office <i>PC</i>"));

    const auto geo = testing::geometry(*app, "main");
    EXPECT_EQ(geo.title, "Tarno Host");
    EXPECT_EQ(std::make_pair(geo.width, geo.height), std::make_pair(720, 540));
    EXPECT_EQ(testing::tray_items(*app), (std::vector<std::string>{"show=Show", "quit=Quit"}));
    // No smaller than 540 x 360, and no maximum.
    testing::resize(*app, "main", 200, 100);
    EXPECT_TRUE(iterate_until(
        [&] {
            auto g = testing::geometry(*app, "main");
            return g.width == 540 && g.height == 360;
        },
        kBound));
    testing::resize(*app, "main", 1600, 1000);
    EXPECT_TRUE(
        iterate_until([&] { return testing::geometry(*app, "main").width == 1600; }, kBound));
    testing::resize(*app, "main", 720, 540);

    // A prompt raised in the core becomes a card once the page listens; its button answers it.
    ASSERT_TRUE(iterate_until(
        [&] { return testing::listener_count(*app, core::kPromptResolvedEvent) == 1; }, kBound));
    protocol::CertFingerprint fp;
    fp.bytes.fill(0x5c);
    auto decision = base::spawn(
        app->executor(), core::await_trust_decision(*app, state->prompts, "<b>Laptop</b>", fp));
    EXPECT_EQ(wait_for(*app, "document.querySelector('.prompt b')?.textContent ?? ''",
                       json_text("<b>Laptop</b>")),
              json_text("<b>Laptop</b>"));
    EXPECT_EQ(*evaluate(*app, "main", "document.querySelectorAll('.prompt b b').length"), "0");

    const auto shot = std::filesystem::current_path() / "shell_window.png";
    ASSERT_TRUE(testing::save_snapshot(*app, "main", shot.string()).ok());
    std::printf("window snapshot: %s\n", shot.c_str());

    ASSERT_TRUE(evaluate(*app, "main",
                         "[...document.querySelectorAll('.prompt button')]"
                         ".find(b => b.textContent === 'Trust this device').click()")
                    .ok());
    ASSERT_TRUE(iterate_until([&] { return decision.is_finished(); }, kBound));
    auto result = decision.blocking_join();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value(), core::TrustPromptResult::trust);
    EXPECT_EQ(wait_for(*app, "document.querySelectorAll('.prompt').length", "0"), "0");

    // Revoke: the row stays, dimmed, and the store holds the flag.
    ASSERT_TRUE(evaluate(*app, "main", "document.querySelector('.trusted button').click()").ok());
    EXPECT_EQ(
        wait_for(*app, "document.querySelector('.trusted tbody tr').className", "\"revoked\""),
        "\"revoked\"");
    auto stored = core::get_pinned(*state->trust, client.fingerprint);
    ASSERT_TRUE(stored.ok() && stored->has_value());
    EXPECT_TRUE((*stored)->revoked);

    // The dialog facility: a message box answers when the person closes it.
    ASSERT_TRUE(evaluate(*app, "main",
                         "window.__d = ''; window.webkit.messageHandlers.tarno.postMessage({cmd: "
                         "'plugin:dialog|message', args: {message: 'hello', buttons: 'OkCancel'}})"
                         ".then(v => window.__d = v); 0")
                    .ok());
    GtkWidget* box = nullptr;
    ASSERT_TRUE(iterate_until(
        [&] {
            GList* all = gtk_window_list_toplevels();
            for (GList* w = all; w; w = w->next)
                if (GTK_IS_MESSAGE_DIALOG(w->data))
                    box = GTK_WIDGET(w->data);
            g_list_free(all);
            return box != nullptr;
        },
        kBound));
    gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    EXPECT_EQ(wait_for(*app, "window.__d", json_text("true")), json_text("true"));

    // Close hides; "Show" brings the same page back.
    ASSERT_TRUE(evaluate(*app, "main", "window.__kept = 42").ok());
    ASSERT_TRUE(testing::request_close(*app, "main"));
    EXPECT_TRUE(iterate_until([&] { return !testing::is_visible(*app, "main"); }, kBound));
    ASSERT_TRUE(testing::activate_tray_item(*app, "show"));
    EXPECT_TRUE(iterate_until([&] { return testing::is_visible(*app, "main"); }, kBound));
    EXPECT_EQ(*evaluate(*app, "main", "window.__kept"), "42");

    // "Quit" ends the loop with status 0.
    ASSERT_TRUE(testing::activate_tray_item(*app, "quit"));
    EXPECT_TRUE(iterate_until([&] { return testing::exit_requested(*app).has_value(); }, kBound));
    EXPECT_EQ(testing::exit_requested(*app), 0);
    app->shutdown();
}

// The real core's changes reach the page through the bridge and the tray through the shell.
TEST_F(ShellWindow, PageAndTrayFollowTheReachability) {
    auto built = build_ui(nullptr);
    ASSERT_TRUE(built.ok()) << built.error().full();
    auto app = *built;
    ASSERT_TRUE(app->launch().ok());
    const std::string line = "document.querySelector('.status .reach')?.textContent ?? ''";
    const std::string hint = "document.querySelectorAll('.status .hint').length";
    // No serve task here: the host never got past connecting.
    EXPECT_EQ(wait_for(*app, line, json_text("Connecting to the signaling server…")),
              json_text("Connecting to the signaling server…"));
    EXPECT_EQ(*evaluate(*app, "main", hint), "1");
    EXPECT_EQ(testing::tray_titles(*app), (std::vector<std::string>{"Tarno Host"}));
    ASSERT_TRUE(iterate_until(
        [&] { return testing::listener_count(*app, core::kReachabilityEvent) == 1; }, kBound));

    auto state = app->host_state();
    core::set_reachability(*app, core::Reachability::online(state->host_id));
    EXPECT_EQ(wait_for(*app, line, json_text("Online")), json_text("Online"));
    EXPECT_EQ(*evaluate(*app, "main", hint), "0");
    EXPECT_TRUE(iterate_until(
        [&] {
            return testing::tray_titles(*app) == std::vector<std::string>{"Tarno Host — Online"};
        },
        kBound));

    base::ManualClock clock;
    core::set_reachability(*app, core::Reachability::offline("the signaling server did not answer",
                                                             clock, clock.now() + 42s));
    const std::string offline = "Offline — the signaling server did not answer. Trying again in ";
    EXPECT_EQ(wait_for(*app, "(" + line + ").replace(/\\d+ s$/, '')", json_text(offline)),
              json_text(offline));
    EXPECT_EQ(*evaluate(*app, "main", hint), "1");
    EXPECT_TRUE(iterate_until(
        [&] {
            return testing::tray_titles(*app) ==
                   std::vector<std::string>{
                       "Tarno Host — Offline: the signaling server did not answer"};
        },
        kBound));
    app->shutdown();
}

TEST_F(ShellWindow, BridgeAnswersOnlyOurPageInWindowMain) {
    auto built = build_ui(nullptr);
    ASSERT_TRUE(built.ok()) << built.error().full();
    auto state = (*built)->host_state();
    (*built)->shutdown();

    // The same page in a second window "other": a window the grants do not name.
    AppContext ctx = context_on_startup_thread(embedded_ui_assets());
    WindowConfig other = ctx.config.windows.front();
    other.label = "other";
    ctx.config.windows.push_back(other);
    Builder builder;
    builder.manage(state).invoke_handler(core::invoke_handler);
    auto made = builder.build(std::move(ctx));
    ASSERT_TRUE(made.ok());
    auto app = *made;
    ASSERT_TRUE(app->launch().ok());
    // "other" shows the page but never gets past "Loading…": its calls are refused.
    ASSERT_EQ(wait_for(*app, "document.querySelectorAll('.status').length", "1"), "1");
    ASSERT_EQ(wait_for(*app, "document.querySelectorAll('h1').length", "1", "other"), "1");

    const std::string call = "window.webkit.messageHandlers.tarno.postMessage";
    EXPECT_EQ(settle(*app, call + "({cmd: 'get_status', args: {}}).then(JSON.parse)"
                                  ".then(s => s.rotates_in_secs)"),
              "{\"ok\":60}");
    EXPECT_EQ(settle(*app, call + "({cmd: 'get_status', args: {}})", "other"),
              "{\"err\":\"command get_status not found\"}");
    EXPECT_EQ(settle(*app, call + "({cmd: 'plugin:event|listen', args: {event: 'x', handler: 1}})",
                     "other"),
              "{\"err\":\"command plugin:event|listen not found\"}");
    EXPECT_EQ(settle(*app, call + "({cmd: 'no_such_command', args: {}})"),
              "{\"err\":\"command no_such_command not found\"}");
    EXPECT_EQ(settle(*app, call + "({cmd: 'plugin:window|close', args: {}})"),
              "{\"err\":\"plugin:window|close not allowed on window \\\"main\\\"\"}");
    EXPECT_EQ(settle(*app, call + "({cmd: 'revoke_client', args: {fingerprint: 'abc'}})"),
              "{\"err\":\"hex length not even\"}");

    // Assets: types and exact paths.
    EXPECT_EQ(settle(*app, "fetch('/index.html').then(r => r.status + ' ' + "
                           "r.headers.get('content-type'))"),
              "{\"ok\":\"200 text/html\"}");
    EXPECT_EQ(settle(*app, "fetch('/INDEX.html').then(r => r.status)"), "{\"ok\":404}");
    EXPECT_EQ(settle(*app, "fetch('/assets/').then(r => r.status)"), "{\"ok\":404}");

    // The page never leaves our content: links, location changes and window.open are refused.
    ASSERT_TRUE(evaluate(*app, "main",
                         "window.__kept = 7;"
                         "const a = document.createElement('a');"
                         "a.href = 'http://127.0.0.1:9/'; document.body.append(a);"
                         "a.click(); window.open('http://127.0.0.1:9/');"
                         "location.href = 'data:text/html,away'; 0")
                    .ok());
    iterate_until([] { return false; }, 1500ms);
    EXPECT_EQ(testing::page_uri(*app, "main"), "tarno://localhost/index.html");
    EXPECT_EQ(*evaluate(*app, "main", "window.__kept"), "7");
    app->shutdown();
}

} // namespace
} // namespace tarno::shell
