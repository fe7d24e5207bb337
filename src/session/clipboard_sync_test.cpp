// Clipboard exchange without a browser: the worker against the real X clipboard with xclip as
// the other program (on an Xvfb of this program's own), a fake clipboard for faults, the "clip"
// handler and the clip-out task.

#include "session/clipboard_sync.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "base/runtime.hpp"
#include "media/clipboard.hpp"
#include "media/x11/testing/clipboard_testing.hpp"
#include "media/x11/testing/display_fixture.hpp"

namespace tarno::session {
namespace {

using namespace std::chrono_literals;
using media::x11::testing::clear_clipboard;
using media::x11::testing::eventually;
using media::x11::testing::xclip_in;
using media::x11::testing::xclip_out;
using protocol::ClipMessage;
using transport::ChannelMessage;

// Short polls keep the tests quick; the algorithm does not depend on the period.
constexpr auto kPoll = 50ms;
// Long enough for several polls.
constexpr auto kQuiet = 400ms;

ClipMessage text_message(std::string s) {
    return ClipMessage{ClipMessage::Text{std::move(s)}};
}

// Debug and up, as the session code logs them.
struct LogCapture : log::testing::LogCapture {
    LogCapture() : log::testing::LogCapture("debug") {}
};

// A worker on a thread of the test's own, with both ends of its queues.
class Worker {
public:
    explicit Worker(std::shared_ptr<media::Clipboard> clipboard) {
        auto [req_tx, req_rx] = base::unbounded_channel<ClipMessage>();
        auto [out_tx, out_rx] = base::unbounded_channel<ClipMessage>();
        requests.emplace(std::move(req_tx));
        out.emplace(std::move(out_rx));
        thread_ = std::thread([clipboard = std::move(clipboard), rx = std::move(req_rx),
                               tx = std::move(out_tx), this]() mutable {
            clipboard_worker(std::move(clipboard), std::move(rx), std::move(tx), kPoll);
            ended_ = true;
        });
    }
    ~Worker() {
        requests.reset();
        thread_.join();
    }

    // The next message the worker sent, within `limit`.
    std::optional<ClipMessage> next(std::chrono::milliseconds limit = 5000ms) {
        return out->blocking_recv_for(limit);
    }
    // True when nothing comes for a while.
    bool quiet() { return !out->blocking_recv_for(kQuiet).has_value(); }
    bool ended() const { return ended_; }

    std::optional<base::UnboundedSender<ClipMessage>> requests;
    std::optional<base::UnboundedReceiver<ClipMessage>> out;

private:
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// A clipboard whose writes fail, with a text set by the test; it records its thread.
class FakeClipboard final : public media::Clipboard {
public:
    base::Result<std::string> read_text() override {
        record_thread();
        std::lock_guard lock(m_);
        ++reads_;
        if (!text_)
            return base::Error(std::string(media::kClipboardNoText));
        return *text_;
    }
    base::Status write_text(std::string) override {
        return base::Error(std::string(media::kClipboardBusy));
    }
    void set(std::string text) {
        std::lock_guard lock(m_);
        text_ = std::move(text);
    }
    std::size_t reads() {
        std::lock_guard lock(m_);
        return reads_;
    }
    void clear() {
        std::lock_guard lock(m_);
        text_.reset();
    }
    std::size_t stack_size() {
        std::lock_guard lock(m_);
        return stack_size_;
    }
    int detach_state() {
        std::lock_guard lock(m_);
        return detach_state_;
    }

private:
    void record_thread() {
        pthread_attr_t attr;
        if (::pthread_getattr_np(::pthread_self(), &attr) != 0)
            return;
        std::size_t size = 0;
        int detached = -1;
        ::pthread_attr_getstacksize(&attr, &size);
        ::pthread_attr_getdetachstate(&attr, &detached);
        ::pthread_attr_destroy(&attr);
        std::lock_guard lock(m_);
        stack_size_ = size;
        detach_state_ = detached;
    }

    std::mutex m_;
    std::optional<std::string> text_;
    std::size_t stack_size_ = 0;
    int detach_state_ = -1;
    std::size_t reads_ = 0;
};

// First in the program: glibc hands a new thread a cached stack of an ended thread when it is
// at most four times the size asked for, and pthread_getattr_np reports that stack's size.
TEST(ClipboardWorkerStart, HasA2MiBStackAndIsDetached) {
    auto fake = std::make_shared<FakeClipboard>();
    auto [req_tx, req_rx] = base::unbounded_channel<ClipMessage>();
    auto [out_tx, out_rx] = base::unbounded_channel<ClipMessage>();
    ASSERT_TRUE(start_clipboard_worker(fake, std::move(req_rx), std::move(out_tx)).ok());
    ASSERT_TRUE(eventually([&] { return fake->stack_size() != 0; }));
    EXPECT_EQ(fake->stack_size(), 2u * 1024 * 1024);
    EXPECT_EQ(fake->detach_state(), PTHREAD_CREATE_DETACHED);
    { auto gone = std::move(req_tx); }
    EXPECT_FALSE(out_rx.blocking_recv_for(5000ms));
}

class ClipboardWorkerX11 : public media::x11::testing::DisplayClipboardTest {
protected:
    // xclip takes the clipboard with `text`; returns once we read it.
    void xclip_sets(const std::string& text) {
        ASSERT_TRUE(xclip_in(text));
        ASSERT_TRUE(eventually([&] {
            auto got = clipboard_->read_text();
            return got.ok() && *got == text;
        }));
    }
};

TEST_F(ClipboardWorkerX11, InitialTextIsNotSentAndAChangeIsForwardedOnce) {
    xclip_sets("before the session");
    Worker worker(clipboard_);
    EXPECT_TRUE(worker.quiet());

    const std::string changed = "changed \"locally\" \\ ✓\nsecond line";
    xclip_sets(changed);
    auto got = worker.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, text_message(changed));
    EXPECT_TRUE(worker.quiet());
}

TEST_F(ClipboardWorkerX11, EmptyAtStartSendsTheFirstText) {
    Worker worker(clipboard_);
    EXPECT_TRUE(worker.quiet());
    xclip_sets("first");
    auto got = worker.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, text_message("first"));
}

TEST_F(ClipboardWorkerX11, ClientTextLandsOnTheClipboardAndIsNotEchoed) {
    xclip_sets("local");
    Worker worker(clipboard_);
    const std::string from_client = "from the client: «ÿ» \"q\" \\b\n";
    ASSERT_TRUE(worker.requests->send(text_message(from_client)));
    EXPECT_TRUE(eventually([&] { return xclip_out().out == from_client; }));
    EXPECT_TRUE(worker.quiet());

    // The same text again: written again, still nothing back.
    ASSERT_TRUE(worker.requests->send(text_message(from_client)));
    EXPECT_TRUE(worker.quiet());
    EXPECT_EQ(xclip_out().out, from_client);

    // Two texts in a row: the second stays, nothing back.
    ASSERT_TRUE(worker.requests->send(text_message("one")));
    ASSERT_TRUE(worker.requests->send(text_message("two")));
    EXPECT_TRUE(worker.quiet());
    EXPECT_EQ(xclip_out().out, "two");
}

TEST_F(ClipboardWorkerX11, RequestIsAnsweredWithTheCurrentText) {
    xclip_sets("current");
    Worker worker(clipboard_);
    ASSERT_TRUE(worker.requests->send(ClipMessage{ClipMessage::Request{}}));
    auto got = worker.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, text_message("current"));
    EXPECT_TRUE(worker.quiet());
}

TEST_F(ClipboardWorkerX11, RequestWithoutTextIsNotAnswered) {
    Worker worker(clipboard_);
    ASSERT_TRUE(worker.requests->send(ClipMessage{ClipMessage::Request{}}));
    EXPECT_TRUE(worker.quiet());
}

TEST_F(ClipboardWorkerX11, ImageIsIgnored) {
    LogCapture logs;
    xclip_sets("kept");
    Worker worker(clipboard_);
    ASSERT_TRUE(worker.requests->send(ClipMessage{ClipMessage::ImagePng{{0x89, 'P', 'N', 'G'}}}));
    EXPECT_TRUE(worker.quiet());
    EXPECT_EQ(xclip_out().out, "kept");
    EXPECT_TRUE(logs.matching({" tarno_host: "}).empty());
}

TEST_F(ClipboardWorkerX11, EndsWhenRequestsClose) {
    Worker worker(clipboard_);
    worker.requests.reset();
    EXPECT_FALSE(worker.next()); // the worker dropped its sender
    EXPECT_TRUE(worker.out->is_closed());
    EXPECT_TRUE(eventually([&] { return worker.ended(); }));
}

TEST_F(ClipboardWorkerX11, EndsAtTheNextChangeOnceOutIsClosed) {
    Worker worker(clipboard_);
    worker.out->close();
    std::this_thread::sleep_for(kQuiet);
    EXPECT_FALSE(worker.ended()); // no change yet
    xclip_sets("a change nobody gets");
    EXPECT_TRUE(eventually([&] { return worker.ended(); }));
}

TEST_F(ClipboardWorkerX11, StartedWorkerRunsDetached) {
    auto [req_tx, req_rx] = base::unbounded_channel<ClipMessage>();
    auto [out_tx, out_rx] = base::unbounded_channel<ClipMessage>();
    ASSERT_TRUE(start_clipboard_worker(clipboard_, std::move(req_rx), std::move(out_tx)).ok());
    ASSERT_TRUE(req_tx.send(text_message("via the started worker")));
    EXPECT_TRUE(eventually([&] { return xclip_out().out == "via the started worker"; }));
    { auto gone = std::move(req_tx); }
    EXPECT_FALSE(out_rx.blocking_recv_for(5000ms)); // it ended and closed `out`
    EXPECT_TRUE(out_rx.is_closed());
}

TEST(ClipboardWorkerFake, FailedWriteIsLoggedAndTheOtherTextForwarded) {
    LogCapture logs;
    auto fake = std::make_shared<FakeClipboard>();
    fake->set("held by another program");
    Worker worker(fake);
    ASSERT_TRUE(worker.requests->send(text_message("from the client")));
    ASSERT_TRUE(eventually([&] { return !logs.matching({"clipboard set_text failed"}).empty(); }));
    auto lines = logs.matching({"WARN", "clipboard set_text failed"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string(media::kClipboardBusy)), std::string::npos) << lines[0];
    // last_text is still the start's text: nothing goes out for it...
    EXPECT_TRUE(worker.quiet());
    // ...and the other program's next text does.
    fake->set("the other program's new text");
    auto got = worker.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, text_message("the other program's new text"));
}

TEST(ClipboardWorkerFake, ChangeToNoTextAndBackIsNotSent) {
    auto fake = std::make_shared<FakeClipboard>();
    Worker worker(fake);
    ASSERT_TRUE(eventually([&] { return fake->reads() > 0; })); // started with no text
    fake->set("sent once");
    ASSERT_TRUE(worker.next());
    // An image in between reads as no text; the same text afterwards is no change.
    fake->clear();
    EXPECT_TRUE(worker.quiet());
    fake->set("sent once");
    EXPECT_TRUE(worker.quiet());
}

class ClipHandlers : public ::testing::Test {
protected:
    void SetUp() override { rt_ = std::move(base::Runtime::current_thread()).value(); }

    void deliver(const transport::DataChannel::Handler& handler, std::string_view payload,
                 bool binary = false) {
        ChannelMessage m{std::vector<std::uint8_t>(payload.begin(), payload.end()), binary};
        ASSERT_TRUE(rt_->block_on(handler(std::move(m))).ok());
    }

    std::unique_ptr<base::Runtime> rt_;
};

TEST_F(ClipHandlers, MessagesAreDecodedAndQueued) {
    auto [tx, rx] = base::unbounded_channel<ClipMessage>();
    auto handler = on_clip_message(std::move(tx));
    deliver(handler, R"({"type":"text","value":"a \"b\" ✓"})");
    deliver(handler, R"({"type":"request"})", true);
    deliver(handler, R"({"type":"image_png","value":"iVBO"})");
    EXPECT_EQ(rx.try_recv(), text_message("a \"b\" ✓"));
    EXPECT_EQ(rx.try_recv(), ClipMessage{ClipMessage::Request{}});
    EXPECT_EQ(rx.try_recv(), (ClipMessage{ClipMessage::ImagePng{{0x89, 0x50, 0x4e}}}));
    EXPECT_FALSE(rx.try_recv());
    // The handler holds the only sender.
    { auto gone = std::move(handler); }
    EXPECT_TRUE(rx.is_closed());
}

TEST_F(ClipHandlers, UndecodableMessageIsLoggedAndDropped) {
    LogCapture logs;
    auto [tx, rx] = base::unbounded_channel<ClipMessage>();
    auto handler = on_clip_message(std::move(tx));
    deliver(handler, R"({"type":"text"})");
    deliver(handler, "not json");
    EXPECT_FALSE(rx.try_recv());
    auto lines = logs.matching({"WARN", "undecodable ClipMessage", "error="});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("missing field `value`"), std::string::npos) << lines[0];
}

TEST_F(ClipHandlers, ClosedQueueDropsSilently) {
    LogCapture logs;
    auto [tx, rx] = base::unbounded_channel<ClipMessage>();
    auto handler = on_clip_message(std::move(tx));
    { auto gone = std::move(rx); }
    const auto before = logs.size();
    deliver(handler, R"({"type":"request"})");
    EXPECT_EQ(logs.size(), before);
}

TEST(ClipOutTask, SendsEachMessageInOrderAndEndsWithTheQueue) {
    auto rt = std::move(base::Runtime::current_thread()).value();
    auto [tx, rx] = base::unbounded_channel<ClipMessage>();
    ASSERT_TRUE(tx.send(text_message("one \"q\"\n")));
    ASSERT_TRUE(tx.send(text_message("two ✓")));
    { auto gone = std::move(tx); }
    std::vector<std::string> sent;
    auto send = [&](std::string s) -> base::Status {
        sent.push_back(std::move(s));
        return {};
    };
    ASSERT_TRUE(rt->block_on(clip_out_task(send, std::move(rx))).ok());
    EXPECT_EQ(sent, (std::vector<std::string>{R"({"type":"text","value":"one \"q\"\n"})",
                                              R"({"type":"text","value":"two ✓"})"}));
}

TEST(ClipOutTask, ARefusedSendIsLoggedAndTheNextMessageStillGoes) {
    LogCapture logs;
    auto rt = std::move(base::Runtime::current_thread()).value();
    auto [tx, rx] = base::unbounded_channel<ClipMessage>();
    ASSERT_TRUE(tx.send(text_message("one")));
    ASSERT_TRUE(tx.send(text_message("two")));
    { auto gone = std::move(tx); }
    std::vector<std::string> sent;
    int calls = 0;
    auto send = [&](std::string s) -> base::Status {
        if (++calls == 1)
            return base::Error("data channel is closed");
        sent.push_back(std::move(s));
        return {};
    };
    ASSERT_TRUE(rt->block_on(clip_out_task(send, std::move(rx))).ok());
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(sent, (std::vector<std::string>{R"({"type":"text","value":"two"})"}));
    auto lines = logs.matching({"WARN", "clip send failed", "data channel is closed"});
    EXPECT_EQ(lines.size(), 1u);
}

} // namespace
} // namespace tarno::session
