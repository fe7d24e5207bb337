// tarno-host as a process: started with no argument it shows its tray entry, titled with why the
// host cannot be reached, and "Quit" in the tray menu, pressed the way a tray host does it over
// D-Bus, ends it with status 0, also while it waits to dial its signaling server again.
// Skipped without a display or a session bus.

#include "core/test_support.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = 30s;
constexpr const char* kItemPath = "/org/ayatana/NotificationItem/tarno_host_tray";
constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/tarno_host_tray/Menu";

struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // The exit status once the child ended within `bound`.
    std::optional<int> wait(std::chrono::milliseconds bound) {
        const auto deadline = Clock::now() + bound;
        while (Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
};

// The reply, or null with the reason in `why` when one is given.
GVariant* call(GDBusConnection* bus, const char* dest, const char* path, const char* iface,
               const char* method, GVariant* args, std::string* why = nullptr) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, dest, path, iface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (error) {
        if (why)
            *why = error->message;
        g_error_free(error);
    }
    return reply;
}

// The unique bus names that belong to `pid`.
std::vector<std::string> names_of(GDBusConnection* bus, pid_t pid) {
    std::vector<std::string> out;
    GVariant* names = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ListNames", nullptr);
    if (!names)
        return out;
    GVariantIter* it = nullptr;
    const char* name = nullptr;
    g_variant_get(names, "(as)", &it);
    while (g_variant_iter_next(it, "&s", &name)) {
        if (name[0] != ':')
            continue;
        GVariant* owner =
            call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "GetConnectionUnixProcessID", g_variant_new("(s)", name));
        if (!owner)
            continue;
        guint32 p = 0;
        g_variant_get(owner, "(u)", &p);
        if (static_cast<pid_t>(p) == pid)
            out.emplace_back(name);
        g_variant_unref(owner);
    }
    g_variant_iter_free(it);
    g_variant_unref(names);
    return out;
}

// The dbusmenu item ids by label, from the menu's layout.
std::map<std::string, gint32> menu_items(GDBusConnection* bus, const std::string& dest) {
    std::map<std::string, gint32> out;
    GVariant* layout = call(bus, dest.c_str(), kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!layout)
        return out;
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* item = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* props = nullptr;
        g_variant_get_child(item, 0, "i", &id);
        props = g_variant_get_child_value(item, 1);
        const char* label = nullptr;
        if (g_variant_lookup(props, "label", "&s", &label))
            out[label] = id;
        g_variant_unref(props);
        g_variant_unref(item);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    return out;
}

// The entry's title, which tray hosts show as its tooltip.
std::string item_title(GDBusConnection* bus, const std::string& dest) {
    GVariant* got = call(bus, dest.c_str(), kItemPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"));
    if (!got)
        return "";
    GVariant* value = nullptr;
    g_variant_get(got, "(v)", &value);
    std::string title = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                            ? g_variant_get_string(value, nullptr)
                            : "";
    g_variant_unref(value);
    g_variant_unref(got);
    return title;
}

TEST(TrayQuit, QuitFromTheTrayMenuEndsTheProcessWithStatusZero) {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs a display and a session bus";
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    tarno::core::TempDir dir;
    const std::string log_path = (dir.path() / "host.log").string();

    Child child;
    child.pid = ::fork();
    ASSERT_GE(child.pid, 0);
    if (child.pid == 0) {
        const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::setenv("TARNO_DATA_DIR", dir.path().c_str(), 1);
        ::setenv("TARNO_LOG", "info", 1);
        // The empty URL fails at once: the serve task is then waiting to try again.
        ::setenv("TARNO_SIGNALING", "", 1);
        ::execl(TARNO_HOST_BINARY, TARNO_HOST_BINARY, static_cast<char*>(nullptr));
        ::_exit(127);
    }

    // The tray entry appears on one of the child's connections.
    std::string owner;
    std::map<std::string, gint32> items;
    const auto deadline = Clock::now() + kBound;
    while (owner.empty() && Clock::now() < deadline) {
        for (const auto& name : names_of(bus, child.pid)) {
            items = menu_items(bus, name);
            if (!items.empty()) {
                owner = name;
                break;
            }
        }
        if (owner.empty())
            std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(owner.empty()) << "no tray menu on the bus";
    ASSERT_EQ(items.size(), 2u);
    ASSERT_TRUE(items.count("Show") && items.count("Quit"));
    EXPECT_LT(items["Show"], items["Quit"]);

    const auto log_text = [&] {
        std::ifstream in(log_path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto waiting = [&] {
        return log_text().find("reconnecting to signaling") != std::string::npos;
    };
    while (!waiting() && Clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(waiting()) << "the serve task never waited";
    const std::string offline =
        "Tarno Host — Offline: the signaling server's address is not a valid ws or wss URL";
    std::string title;
    while ((title = item_title(bus, owner)) != offline && Clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(title, offline);

    std::string why;
    GVariant* done =
        call(bus, owner.c_str(), kMenuPath, "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", items["Quit"], "clicked", g_variant_new_int32(0), 0u), &why);
    // Whether or not the reply came, the process is waited for: how it ended tells a lost reply
    // from a lost click.
    EXPECT_NE(done, nullptr) << why << "\nhost log:\n" << log_text();
    if (done)
        g_variant_unref(done);
    EXPECT_EQ(child.wait(kBound), 0);
    g_object_unref(bus);
}

} // namespace
