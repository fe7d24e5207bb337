// The CLIPBOARD selection from one owner thread. Everything X happens on that thread; callers
// queue a job and send a ClientMessage to our window, which ends the thread's wait for events.
// The wake-up goes out under the job queue's lock, so the thread sees every event the server
// produced before a call was made (a SelectionClear, say) before it runs that call.
//
// Size limits: our own text goes to a requestor in one ChangeProperty, so it may be at most
// the server's maximum request size (BIG-REQUESTS: 16 MiB on Xvfb and Xorg); write_text
// refuses longer texts. Texts from other owners are read in one piece or through INCR.

#include "media/x11/x11_clipboard.hpp"

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <xcb/xcb.h>

#include "base/utf8.hpp"
#include "media/x11/connection.hpp"

namespace tarno::media::x11 {
namespace {

using Clock = std::chrono::steady_clock;
using Event = Reply<xcb_generic_event_t>;

// How long another owner has for each step of a transfer (the answer to ConvertSelection, then
// each INCR chunk); past it the read fails with kClipboardBusy.
constexpr auto kOwnerTimeout = std::chrono::milliseconds(1000);
// Bounds our own round trip for a timestamp, which a live server answers at once.
constexpr auto kServerTimeout = std::chrono::seconds(5);
// Bytes of a ChangeProperty request besides its data (the BIG-REQUESTS form).
constexpr std::size_t kChangePropertyHeader = 28;

constexpr std::string_view kLost = "clipboard: connection to the X display lost";

std::uint8_t event_type(const xcb_generic_event_t& ev) {
    return ev.response_type & 0x7f;
}

// X timestamps wrap around: compare them as the protocol does.
bool earlier(xcb_timestamp_t a, xcb_timestamp_t b) {
    return static_cast<std::int32_t>(a - b) < 0;
}

std::string latin1_to_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (unsigned char c : in) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xc0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }
    return out;
}

// None when the (valid UTF-8) text has a character above U+00FF.
std::optional<std::string> utf8_to_latin1(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            i += 1;
        } else if (c == 0xc2 || c == 0xc3) { // the two-byte forms of U+0080..U+00FF
            out.push_back(static_cast<char>(((c & 0x03) << 6) | (in[i + 1] & 0x3f)));
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

struct Atoms {
    xcb_atom_t clipboard, utf8_string, targets, incr, property, stamp, wake;
};

class X11Clipboard final : public Clipboard {
public:
    X11Clipboard(Connection conn, Atoms atoms, xcb_window_t window)
        : conn_(std::move(conn)), c_(conn_.get()), atoms_(atoms), window_(window),
          max_text_(std::size_t{xcb_get_maximum_request_length(c_)} * 4 - kChangePropertyHeader) {
        thread_ = std::thread([this] { run(); });
    }

    ~X11Clipboard() override {
        {
            std::lock_guard lock(m_);
            if (!dead_) {
                auto job = std::make_shared<Job>();
                job->kind = Job::Kind::stop;
                jobs_.push_back(std::move(job));
                wake();
            }
        }
        thread_.join();
        xcb_destroy_window(c_, window_);
        xcb_flush(c_);
    }

    base::Result<std::string> read_text() override { return call(Job::Kind::read, {}); }

    base::Status write_text(std::string text) override {
        auto done = call(Job::Kind::write, std::move(text));
        if (!done)
            return std::move(done).error();
        return {};
    }

    bool alive() {
        std::lock_guard lock(m_);
        return !dead_;
    }

private:
    struct Job {
        enum class Kind { read, write, stop } kind = Kind::read;
        std::string text;
        std::promise<base::Result<std::string>> done; // write: an empty text
    };

    // --- callers' side ---

    base::Result<std::string> call(Job::Kind kind, std::string text) {
        auto job = std::make_shared<Job>();
        job->kind = kind;
        job->text = std::move(text);
        auto done = job->done.get_future();
        {
            std::lock_guard lock(m_);
            if (dead_)
                return base::Error(std::string(kLost));
            jobs_.push_back(std::move(job));
            wake();
        }
        return done.get();
    }

    // With m_ held: one wake-up per queued job, in queue order.
    void wake() {
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = window_;
        ev.type = atoms_.wake;
        // An empty mask sends the event to the window's creator: ourselves.
        xcb_send_event(c_, 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
        xcb_flush(c_);
    }

    // --- the owner thread ---

    void run() {
        for (;;) {
            std::shared_ptr<Job> job;
            if (released_ > 0) {
                std::lock_guard lock(m_);
                if (!jobs_.empty()) {
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                    --released_;
                }
            }
            if (job) {
                if (job->kind == Job::Kind::stop)
                    break;
                job->done.set_value(run_job(*job));
                continue;
            }
            if (!next_event(Clock::time_point::max(), true) && xcb_connection_has_error(c_))
                break;
        }
        std::lock_guard lock(m_);
        dead_ = true;
        for (auto& job : jobs_)
            if (job->kind != Job::Kind::stop)
                job->done.set_value(base::Error(std::string(kLost)));
        jobs_.clear();
    }

    base::Result<std::string> run_job(Job& job) {
        if (job.kind == Job::Kind::write) {
            if (auto taken = take_ownership(std::move(job.text)); !taken)
                return std::move(taken).error();
            return std::string();
        }
        if (text_)
            return *text_;
        return read_other_owner();
    }

    // The next event that is not handled here; none at the deadline or when the connection
    // broke. Requests for our selection, its loss and wake-ups are handled on the way; a
    // wake-up is also returned when `until_wake`.
    Event next_event(Clock::time_point deadline, bool until_wake = false) {
        for (;;) {
            Event ev = take_reply(xcb_poll_for_event(c_));
            if (!ev) {
                if (xcb_connection_has_error(c_))
                    return ev;
                int timeout_ms = -1;
                if (deadline != Clock::time_point::max()) {
                    const auto left = deadline - Clock::now();
                    if (left <= Clock::duration::zero())
                        return ev;
                    timeout_ms = static_cast<int>(
                        std::chrono::ceil<std::chrono::milliseconds>(left).count());
                }
                pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
                ::poll(&fd, 1, timeout_ms);
                continue;
            }
            switch (event_type(*ev)) {
            case XCB_SELECTION_REQUEST:
                answer(*reinterpret_cast<const xcb_selection_request_event_t*>(ev.get()));
                continue;
            case XCB_SELECTION_CLEAR: {
                const auto& clear = *reinterpret_cast<const xcb_selection_clear_event_t*>(ev.get());
                if (clear.selection == atoms_.clipboard && clear.owner == window_ &&
                    !earlier(clear.time, own_time_))
                    text_.reset();
                continue;
            }
            case XCB_CLIENT_MESSAGE: {
                const auto& msg = *reinterpret_cast<const xcb_client_message_event_t*>(ev.get());
                if (msg.window == window_ && msg.type == atoms_.wake) {
                    ++released_;
                    if (until_wake)
                        return ev;
                    continue;
                }
                break;
            }
            default:
                break;
            }
            return ev;
        }
    }

    // The first event that `match` accepts; others that are not handled are dropped.
    Event wait_for(const std::function<bool(const xcb_generic_event_t&)>& match,
                   Clock::time_point deadline) {
        for (;;) {
            Event ev = next_event(deadline);
            if (!ev || match(*ev))
                return ev;
        }
    }

    // Serves our text to a requestor; every other request is refused with property None.
    void answer(const xcb_selection_request_event_t& req) {
        const xcb_atom_t property = req.property == XCB_NONE ? req.target : req.property;
        bool served = false;
        const bool ours = req.selection == atoms_.clipboard && text_ &&
                          (req.time == XCB_CURRENT_TIME || !earlier(req.time, own_time_));
        if (ours && req.target == atoms_.targets) {
            const xcb_atom_t targets[] = {atoms_.targets, atoms_.utf8_string, XCB_ATOM_STRING};
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_ATOM,
                                32, 3, targets);
            served = true;
        } else if (ours && req.target == atoms_.utf8_string) {
            put(req.requestor, property, atoms_.utf8_string, *text_);
            served = true;
        } else if (ours && req.target == XCB_ATOM_STRING) {
            if (auto latin1 = utf8_to_latin1(*text_)) {
                put(req.requestor, property, XCB_ATOM_STRING, *latin1);
                served = true;
            }
        }
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = req.time;
        notify.requestor = req.requestor;
        notify.selection = req.selection;
        notify.target = req.target;
        notify.property = served ? property : XCB_NONE;
        xcb_send_event(c_, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&notify));
        xcb_flush(c_);
    }

    void put(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, const std::string& bytes) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, property, type, 8,
                            static_cast<std::uint32_t>(bytes.size()), bytes.data());
    }

    // A server timestamp: the time of the PropertyNotify for an empty append to our window.
    std::optional<xcb_timestamp_t> server_time() {
        xcb_change_property(c_, XCB_PROP_MODE_APPEND, window_, atoms_.stamp, XCB_ATOM_STRING, 8, 0,
                            nullptr);
        xcb_flush(c_);
        Event ev = wait_for(
            [&](const xcb_generic_event_t& e) {
                const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
                return event_type(e) == XCB_PROPERTY_NOTIFY && p.window == window_ &&
                       p.atom == atoms_.stamp;
            },
            Clock::now() + kServerTimeout);
        if (!ev)
            return std::nullopt;
        return reinterpret_cast<const xcb_property_notify_event_t*>(ev.get())->time;
    }

    base::Status take_ownership(std::string text) {
        if (!base::valid_utf8(text))
            return base::Error(std::string(kClipboardNotConvertible));
        if (text.size() > max_text_)
            return base::Error(fmt::format(
                "clipboard: a text of {} bytes exceeds the {} bytes one X request can carry",
                text.size(), max_text_));
        const auto time = server_time();
        if (!time)
            return base::Error(std::string(kLost));
        xcb_set_selection_owner(c_, window_, atoms_.clipboard, *time);
        auto owner = take_reply(xcb_get_selection_owner_reply(
            c_, xcb_get_selection_owner(c_, atoms_.clipboard), nullptr));
        if (!owner)
            return base::Error(std::string(kLost));
        if (owner->owner != window_)
            return base::Error("clipboard: the X server did not give us the CLIPBOARD selection");
        text_ = std::move(text);
        own_time_ = *time;
        return {};
    }

    base::Result<std::string> read_other_owner() {
        auto owner = take_reply(xcb_get_selection_owner_reply(
            c_, xcb_get_selection_owner(c_, atoms_.clipboard), nullptr));
        if (!owner)
            return base::Error(std::string(kLost));
        if (owner->owner == XCB_NONE)
            return base::Error(std::string(kClipboardNoText));
        // The type of the answer decides: some owners (xclip) answer every target with
        // whatever they hold.
        for (const xcb_atom_t target : {atoms_.utf8_string, xcb_atom_t{XCB_ATOM_STRING}}) {
            auto value = convert(target);
            if (!value)
                return std::move(value).error();
            if (!*value)
                continue; // refused: try the next form
            if ((*value)->type == XCB_ATOM_STRING)
                return latin1_to_utf8((*value)->bytes);
            if ((*value)->type != atoms_.utf8_string)
                continue; // not text
            if (!base::valid_utf8((*value)->bytes))
                return base::Error(std::string(kClipboardNotConvertible));
            return std::move((*value)->bytes);
        }
        return base::Error(std::string(kClipboardNoText));
    }

    struct Value {
        xcb_atom_t type;
        std::string bytes;
    };

    // The owner's answer for `target`; none when it refused the target.
    base::Result<std::optional<Value>> convert(xcb_atom_t target) {
        xcb_delete_property(c_, window_, atoms_.property);
        xcb_convert_selection(c_, window_, atoms_.clipboard, target, atoms_.property,
                              XCB_CURRENT_TIME);
        xcb_flush(c_);
        Event ev = wait_for(
            [&](const xcb_generic_event_t& e) {
                const auto& n = reinterpret_cast<const xcb_selection_notify_event_t&>(e);
                return event_type(e) == XCB_SELECTION_NOTIFY && n.requestor == window_ &&
                       n.selection == atoms_.clipboard && n.target == target;
            },
            Clock::now() + kOwnerTimeout);
        if (!ev)
            return timed_out();
        if (reinterpret_cast<const xcb_selection_notify_event_t*>(ev.get())->property == XCB_NONE)
            return std::optional<Value>();
        auto reply = take_property();
        if (!reply)
            return base::Error(std::string(kLost));
        if (reply->type == atoms_.incr)
            return read_incr();
        if (reply->format != 8)
            return std::optional<Value>(Value{XCB_NONE, {}}); // not text
        return std::optional<Value>(Value{reply->type, bytes_of(*reply)});
    }

    // INCR: deleting the INCR property (done) asks for the first chunk; each chunk is a new
    // value of the property, which we delete in turn; an empty chunk ends the transfer.
    base::Result<std::optional<Value>> read_incr() {
        Value value{XCB_NONE, {}};
        for (;;) {
            Event ev = wait_for(
                [&](const xcb_generic_event_t& e) {
                    const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
                    return event_type(e) == XCB_PROPERTY_NOTIFY && p.window == window_ &&
                           p.atom == atoms_.property && p.state == XCB_PROPERTY_NEW_VALUE;
                },
                Clock::now() + kOwnerTimeout);
            if (!ev)
                return timed_out();
            auto chunk = take_property();
            if (!chunk)
                return base::Error(std::string(kLost));
            if (xcb_get_property_value_length(chunk.get()) == 0)
                return std::optional<Value>(std::move(value));
            if (chunk->format != 8)
                value.type = XCB_NONE; // not text; the transfer is still taken to its end
            else if (value.bytes.empty())
                value.type = chunk->type;
            value.bytes += bytes_of(*chunk);
        }
    }

    base::Error timed_out() const {
        return base::Error(std::string(xcb_connection_has_error(c_) ? kLost : kClipboardBusy));
    }

    // Reads and deletes our transfer property.
    Reply<xcb_get_property_reply_t> take_property() {
        return take_reply(
            xcb_get_property_reply(c_,
                                   xcb_get_property(c_, 1, window_, atoms_.property,
                                                    XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
                                   nullptr));
    }

    static std::string bytes_of(xcb_get_property_reply_t& reply) {
        return std::string(static_cast<const char*>(xcb_get_property_value(&reply)),
                           static_cast<std::size_t>(xcb_get_property_value_length(&reply)));
    }

    Connection conn_;
    xcb_connection_t* c_;
    const Atoms atoms_;
    const xcb_window_t window_;
    const std::size_t max_text_;
    std::thread thread_;

    // Shared by the callers and the owner thread.
    std::mutex m_;
    std::deque<std::shared_ptr<Job>> jobs_;
    bool dead_ = false;

    // The owner thread's alone.
    std::size_t released_ = 0;        // wake-ups received: queued jobs that may run now
    std::optional<std::string> text_; // set while we own CLIPBOARD
    xcb_timestamp_t own_time_ = 0;
};

base::Result<std::shared_ptr<X11Clipboard>> open_shared() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
        return base::Error("clipboard: DISPLAY is not set");
    auto conn = Connection::open();
    if (!conn)
        return base::Error(fmt::format("clipboard: {}", conn.error().display()));
    xcb_connection_t* c = conn->get();

    const char* names[] = {"CLIPBOARD",        "UTF8_STRING",      "TARGETS",    "INCR",
                           "_TARNO_SELECTION", "_TARNO_TIMESTAMP", "_TARNO_WAKE"};
    xcb_intern_atom_cookie_t cookies[std::size(names)];
    for (std::size_t i = 0; i < std::size(names); ++i)
        cookies[i] =
            xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
    xcb_atom_t values[std::size(names)];
    bool interned = true;
    for (std::size_t i = 0; i < std::size(names); ++i) {
        auto reply = take_reply(xcb_intern_atom_reply(c, cookies[i], nullptr));
        interned = interned && reply;
        values[i] = reply ? reply->atom : XCB_NONE;
    }
    if (!interned)
        return base::Error("clipboard: cannot intern the selection atoms");
    const Atoms atoms{values[0], values[1], values[2], values[3], values[4], values[5], values[6]};

    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_generic_error_t* error = xcb_request_check(
        c, xcb_create_window_checked(c, XCB_COPY_FROM_PARENT, window, conn->root(), 0, 0, 1, 1, 0,
                                     XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                                     XCB_CW_EVENT_MASK, &events));
    if (error != nullptr) {
        const int code = error->error_code;
        std::free(error);
        return base::Error(fmt::format("clipboard: cannot create its window (X error {})", code));
    }
    try {
        return std::make_shared<X11Clipboard>(std::move(conn).value(), atoms, window);
    } catch (const std::system_error& e) {
        return base::Error(fmt::format("clipboard: cannot start its thread: {}", e.what()));
    }
}

} // namespace

base::Result<std::shared_ptr<Clipboard>> open_x11_clipboard() {
    auto opened = open_shared();
    if (!opened)
        return std::move(opened).error();
    return std::shared_ptr<Clipboard>(std::move(opened).value());
}

base::Result<std::shared_ptr<Clipboard>> shared_x11_clipboard() {
    static std::mutex m;
    static std::shared_ptr<x11::X11Clipboard> shared;
    std::lock_guard lock(m);
    // A clipboard whose display went away is opened again.
    if (!shared || !shared->alive()) {
        auto opened = open_shared();
        if (!opened)
            return std::move(opened).error();
        shared = std::move(opened).value();
    }
    return std::shared_ptr<Clipboard>(shared);
}

} // namespace tarno::media::x11
