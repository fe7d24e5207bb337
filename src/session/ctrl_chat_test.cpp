// The "ctrl" and "chat" handlers called as the WebRTC stack calls them, and the input
// dispatch task driving the real XTEST injector on the test display.

#include "session/ctrl_chat.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "base/runtime.hpp"
#include "media/x11/testing/display_fixture.hpp"
#include "media/x11/testing/input_probe.hpp"

namespace tarno::session {
namespace {

using namespace std::chrono_literals;
using protocol::CtrlMessage;
using transport::ChannelMessage;

// Debug and up, as the session code logs them.
struct LogCapture : log::testing::LogCapture {
    LogCapture() : log::testing::LogCapture("debug") {}
};

ChannelMessage text(std::string_view s, bool binary = false) {
    return ChannelMessage{std::vector<std::uint8_t>(s.begin(), s.end()), binary};
}

void run(base::Runtime& rt, const transport::DataChannel::Handler& handler, ChannelMessage m) {
    ASSERT_TRUE(rt.block_on(handler(std::move(m))).ok());
}

class Handlers : public ::testing::Test {
protected:
    void SetUp() override { rt_ = std::move(base::Runtime::current_thread()).value(); }
    std::unique_ptr<base::Runtime> rt_;
};

constexpr std::string_view kMouse = R"({"type":"mouse","x":0.25,"y":1,"buttons":1,"down":true})";
const CtrlMessage kMouseMessage{CtrlMessage::Mouse{0.25f, 1.0f, 1, true}};

TEST_F(Handlers, CtrlDecodesTextAndBinaryAlikeAndLogsWhatDoesNotDecode) {
    struct Case {
        std::string payload;
        bool binary;
        std::vector<CtrlMessage> queued;
        std::vector<std::string> logged;
    };
    const auto undecodable = [](std::string error) {
        return std::vector<std::string>{" WARN tarno_host: undecodable ctrl message error=" +
                                        error};
    };
    const std::string mouse(kMouse);
    const Case cases[] = {
        {mouse, false, {kMouseMessage}, {}},
        {mouse, true, {kMouseMessage}, {}},
        {mouse + " \t\r\n ", false, {kMouseMessage}, {}},
        {mouse + " x", false, {}, undecodable("trailing characters at line 1 column 57")},
        {mouse + "\n}", true, {}, undecodable("trailing characters at line 2 column 1")},
        {R"({"type":"key","usage":4})", false, {}, undecodable("missing field `down`")},
        {"", false, {}, undecodable("EOF while parsing a value at line 1 column 0")},
        // Variants only the host sends still pass: the injector ignores them.
        {R"(["monitor_list",[]])", false, {CtrlMessage{CtrlMessage::MonitorList{}}}, {}},
        {R"(["cursor_request"])", true, {CtrlMessage{CtrlMessage::CursorRequest{}}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        auto queue = base::unbounded_channel<CtrlMessage>();
        LogCapture logs;
        {
            const auto handler = on_ctrl_message(std::move(queue.sender));
            run(*rt_, handler, text(c.payload, c.binary));
        }
        std::vector<CtrlMessage> queued;
        while (auto m = queue.receiver.try_recv())
            queued.push_back(std::move(*m));
        EXPECT_EQ(queued, c.queued);
        EXPECT_TRUE(queue.receiver.is_closed()); // the handler held the last sender
        EXPECT_EQ(logs.host_lines(), c.logged);
    }
}

TEST_F(Handlers, CtrlWithoutQueueDropsQuietlyAndAClosedQueueIsLoggedAtDebug) {
    {
        LogCapture logs;
        const auto handler = on_ctrl_message(std::nullopt);
        run(*rt_, handler, text(kMouse));
        run(*rt_, handler, text(kMouse, true));
        EXPECT_TRUE(logs.host_lines().empty());
        run(*rt_, handler, text(R"({"type":"mouse"})"));
        ASSERT_EQ(logs.host_lines().size(), 1u);
        EXPECT_EQ(logs.host_lines()[0].find(" WARN tarno_host: undecodable ctrl message error="),
                  0u);
    }
    {
        LogCapture logs;
        auto queue = base::unbounded_channel<CtrlMessage>();
        const auto handler = on_ctrl_message(std::move(queue.sender));
        { auto gone = std::move(queue.receiver); } // the dispatch task has ended
        run(*rt_, handler, text(kMouse));
        EXPECT_EQ(logs.host_lines(),
                  std::vector<std::string>{"DEBUG tarno_host: input injector channel closed"});
    }
}

// What the chat handler sent, and a send that fails while `fail` is set.
struct ChatPeer {
    std::vector<std::string> sent;
    bool fail = false;
    SendText sender() {
        return [this](std::string reply) -> base::Status {
            if (fail)
                return base::Error("data channel is not open");
            sent.push_back(std::move(reply));
            return {};
        };
    }
};

TEST_F(Handlers, ChatAnswersEveryMessageWithPong) {
    struct Case {
        std::string payload;
        bool binary;
        std::string text; // as logged and echoed
    };
    const Case cases[] = {
        {"abc", false, "abc"},
        {"", false, ""},
        {"abc", true, "abc"},
        {"grüße 🎉", false, "grüße 🎉"},
        {"bad \xff byte", false, "bad \xef\xbf\xbd byte"},
        {"cut \xe2\x82", true, "cut \xef\xbf\xbd"},
        {"  kept as it is \n", false, "  kept as it is \n"},
        {"forged\n INFO tarno_host: auth complete", false,
         "forged\n INFO tarno_host: auth complete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        ChatPeer peer;
        LogCapture logs;
        run(*rt_, on_chat_message(peer.sender()), text(c.payload, c.binary));
        EXPECT_EQ(peer.sent, std::vector<std::string>{"pong: " + c.text});
        const auto lines = logs.host_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].find(" INFO tarno_host: chat ← client text="), 0u) << lines[0];
        EXPECT_EQ(lines[0].find('\n'), std::string::npos) << lines[0]; // one event, one line
    }
}

TEST_F(Handlers, ChatSendFailureIsLoggedAndTheNextMessageIsAnswered) {
    ChatPeer peer;
    LogCapture logs;
    const auto handler = on_chat_message(peer.sender());
    peer.fail = true;
    run(*rt_, handler, text("first"));
    peer.fail = false;
    run(*rt_, handler, text("second"));
    EXPECT_EQ(peer.sent, std::vector<std::string>{"pong: second"});
    EXPECT_EQ(logs.host_lines(), (std::vector<std::string>{
                                     " INFO tarno_host: chat ← client text=first",
                                     " WARN tarno_host: chat send error=data channel is not open",
                                     " INFO tarno_host: chat ← client text=second"}));
}

TEST(Utf8Lossy, EachInvalidSequenceBecomesOneReplacement) {
    constexpr std::string_view R = "\xef\xbf\xbd";
    const std::pair<std::string, std::string> cases[] = {
        {"plain é 日 🎉", "plain é 日 🎉"},
        {"\xff", std::string(R)},
        {"\x80\x80", std::string(R) + std::string(R)},
        {"\xe2\x82"
         "x",
         std::string(R) + "x"}, // a cut sequence is one replacement
        {"\xf0\x9f\x8e", std::string(R)},
        {"\xc0\xaf", std::string(R) + std::string(R)},                      // overlong
        {"\xed\xa0\x80", std::string(R) + std::string(R) + std::string(R)}, // surrogate
        {"\xf4\x90\x80\x80", std::string(R) + std::string(R) + std::string(R) + std::string(R)},
        {"\xe2\x82\xac\xe2", "€" + std::string(R)},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(utf8_lossy(in), out) << in;
}

media::Monitor monitor(std::uint32_t index, bool primary, media::MonitorRect rect) {
    return media::Monitor{{index, "Monitor " + std::to_string(index),
                           static_cast<std::uint32_t>(rect.width),
                           static_cast<std::uint32_t>(rect.height), primary},
                          rect};
}

TEST(InitialInputTarget, PrimaryElseFirst) {
    const media::MonitorRect a{0, 0, 1920, 1080}, b{1920, 0, 1280, 1024};
    EXPECT_EQ(initial_input_target({monitor(1, false, b), monitor(2, true, a)}), a);
    EXPECT_EQ(initial_input_target({monitor(1, false, b), monitor(2, false, a)}), b);
    EXPECT_EQ(initial_input_target({}), std::nullopt);
}

// ---- the dispatch task against the X server ----

constexpr std::uint32_t kKeysymShiftL = 0xffe1;

// Waits (at most 10 s) for `done`; the task applies input on a worker thread.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

class InputDispatch : public media::x11::testing::DisplayInputTest {
protected:
    void SetUp() override {
        DisplayInputTest::SetUp();
        if (!ready())
            return;
        rt_ = std::move(base::Runtime::multi_thread(1)).value();
    }
    void TearDown() override {
        rt_.reset();
        DisplayInputTest::TearDown();
    }

    std::unique_ptr<base::Runtime> rt_;
};

// Inside one screen of at least 1280 x 800: a primary monitor at the origin and a second one
// at an offset, listed twice (the first entry counts).
TEST_F(InputDispatch, SelectMonitorAimsAtTheMonitorsOwnAreaAndHeldKeysGoWithTheQueue) {
    const std::vector<media::Monitor> monitors = {
        monitor(1, true, {0, 0, 640, 400}),
        monitor(2, false, {700, 300, 501, 401}),
        monitor(2, false, {0, 500, 100, 100}),
    };
    auto injector = media::InputInjector::open();
    ASSERT_TRUE(injector.ok()) << injector.error().display();
    injector->monitor = initial_input_target(monitors);
    auto queue = base::unbounded_channel<CtrlMessage>();
    auto dispatch = rt_->spawn(
        input_dispatch_task(monitors, std::move(injector).value(), std::move(queue.receiver)));
    std::optional<transport::DataChannel::Handler> handler =
        on_ctrl_message(std::move(queue.sender));
    LogCapture logs;

    struct Step {
        std::vector<std::string> messages;
        media::x11::PointerPosition pointer;
    };
    const Step steps[] = {
        // the primary monitor before any selection
        {{R"(["mouse",1,1,0,false])"}, {639, 399}},
        {{R"(["select_monitor",2])", R"(["mouse",0.5,0.5,0,false])"}, {950, 500}},
        // an unknown index keeps the target; a failed message does not stop the task
        {{R"(["select_monitor",99])", R"(["key",165,true])", R"(["mouse",0,0,0,false])"},
         {700, 300}},
        {{R"(["select_monitor",1])", R"(["mouse",0.5,0.5,0,false])"}, {320, 200}},
    };
    for (const Step& step : steps) {
        for (const std::string& m : step.messages)
            run(*rt_, *handler, text(m));
        std::optional<media::x11::PointerPosition> at;
        EXPECT_TRUE(eventually([&] {
            at = media::x11::probe_pointer();
            return at == step.pointer;
        })) << step.messages.back()
            << " left the pointer at " << (at ? at->x : -1) << "," << (at ? at->y : -1);
    }
    const auto lines = logs.host_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         " WARN tarno_host: input dispatch failed error=key Press: no key for "
                         "HID usage 0xa5"),
              1);

    // Left Shift stays down until the handler, and with it the queue, is gone.
    run(*rt_, *handler, text(R"(["key",225,true])"));
    EXPECT_TRUE(eventually([] { return media::x11::probe_key_down(kKeysymShiftL) == true; }));
    handler.reset();
    EXPECT_TRUE(dispatch.blocking_join().ok());
    EXPECT_EQ(media::x11::probe_key_down(kKeysymShiftL), false);
}

} // namespace
} // namespace tarno::session
