#pragma once
// For tests: the real `xclip` as the other program on the X clipboard, and a way to empty it.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include "media/x11/connection.hpp"

namespace tarno::media::x11::testing {

struct Ran {
    int status = -1; // exit status, -1 when it did not exit normally
    std::string out;
};

// Runs a program with `input` on its standard input. Its standard output is read to the end
// only when `capture` (xclip -i leaves a child behind that keeps it open).
inline Ran run_program(std::vector<std::string> argv, const std::string& input, bool capture) {
    ::signal(SIGPIPE, SIG_IGN); // a program that exits early must not take us with it
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(capture ? out[1] : null, 1);
        ::dup2(null, 2);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    for (std::size_t done = 0; done < input.size();) {
        const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
    Ran ran;
    char buf[65536];
    for (ssize_t n; capture && (n = ::read(out[0], buf, sizeof buf)) > 0;)
        ran.out.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// What `xclip -o` reads from CLIPBOARD (with an explicit target when given).
inline Ran xclip_out(const std::string& target = {}) {
    std::vector<std::string> argv{"xclip", "-o", "-selection", "clipboard"};
    if (!target.empty())
        argv.insert(argv.end(), {"-t", target});
    return run_program(argv, {}, true);
}

// `xclip -i` takes CLIPBOARD with `text` (as `target` when given) and serves it from a
// background child until it loses the selection.
inline bool xclip_in(const std::string& text, const std::string& target = {}) {
    std::vector<std::string> argv{"xclip", "-i", "-selection", "clipboard"};
    if (!target.empty())
        argv.insert(argv.end(), {"-t", target});
    return run_program(argv, text, false).status == 0;
}

// Sets CLIPBOARD's owner to None (its owner gets SelectionClear; xclip exits then).
inline bool clear_clipboard() {
    auto conn = Connection::open();
    if (!conn)
        return false;
    xcb_connection_t* c = conn->get();
    auto atom =
        take_reply(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr));
    if (!atom)
        return false;
    xcb_set_selection_owner(c, XCB_NONE, atom->atom, XCB_CURRENT_TIME);
    auto owner = take_reply(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr));
    return owner && owner->owner == XCB_NONE;
}

// Checks `done` every 20 ms for at most `limit`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace tarno::media::x11::testing
