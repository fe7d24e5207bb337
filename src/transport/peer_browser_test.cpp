// The peer session against a real browser: Chromium (tools/client, driven over JSON lines)
// offers, the host answers through an in-process signaling handle, and both run in a private
// network namespace of this process, so only loopback is gathered.
#include "transport/peer_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <boost/json/src.hpp>

#include "base/runtime.hpp"
#include "media/capture_source.hpp"
#include "media/screen_stream.hpp"
#include "media/x11/testing/private_display.hpp"
#include "media/x11/testing/scrolling_page.hpp"
#include "media/x11/testing/text_page.hpp"
#include "transport/browser_client.hpp"
#include "transport/test_h264_stream.hpp"

namespace tarno::transport {
namespace {

using namespace testing;

std::string g_skip;                 // why the tests cannot run here
std::filesystem::path g_h264;       // a short test picture stream made by ffmpeg
std::filesystem::path g_noisy_h264; // the same in noise: several packets every frame

// The id before `uri` on the SDP's first a=extmap line that names it ("4" of
// "a=extmap:4 <uri>"); empty if there is none.
std::string extmap_id(const std::string& sdp, std::string_view uri) {
    const auto at = sdp.find(" " + std::string(uri) + "\r\n");
    const auto start = at == std::string::npos ? at : sdp.rfind("a=extmap:", at);
    if (start == std::string::npos)
        return {};
    return sdp.substr(start + 9, at - start - 9);
}

// The page's offer once the driver has started; none, with the failure recorded, otherwise.
base::Task<std::optional<Offer>> started_offer(Driver& driver) {
    auto ready = co_await driver.expect("ready", seconds(90));
    EXPECT_TRUE(ready) << "driver did not start";
    if (!ready)
        co_return std::nullopt;
    auto offer = co_await make_offer(driver);
    EXPECT_TRUE(offer);
    co_return offer;
}

// The started driver's offer set up with the host: the run once its session is up; none, with
// the failure recorded, otherwise.
base::Task<std::optional<SetupRun>> established_session(Driver& driver) {
    auto offer = co_await started_offer(driver);
    if (!offer)
        co_return std::nullopt;
    auto run = co_await run_setup(driver, offer->sdp);
    EXPECT_TRUE(run.session.ok()) << run.session.error().full();
    if (!run.session)
        co_return std::nullopt;
    co_return std::optional<SetupRun>(std::move(run));
}

class PeerBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_skip.empty())
            GTEST_SKIP() << g_skip;
        auto rt = base::Runtime::multi_thread(2);
        ASSERT_TRUE(rt);
        runtime = std::move(*rt);
    }
    std::unique_ptr<base::Runtime> runtime;
};

TEST_F(PeerBrowser, SessionOpensCarriesTextAndVideoAndCloses) {
    auto outcome = runtime->block_on([]() -> base::Task<void> {
        Driver driver;
        auto ready = co_await driver.expect("ready", seconds(90));
        EXPECT_TRUE(ready) << "driver did not start";
        if (!ready)
            co_return;

        for (int round = 0; round < 2; ++round) {
            // Not SCOPED_TRACE: its stack is per thread, and this coroutine changes threads.
            std::printf("-- %s session\n", round == 0 ? "first" : "later");
            auto offer = co_await make_offer(driver);
            EXPECT_TRUE(offer);
            if (!offer)
                co_return;
            auto run = co_await run_setup(driver, offer->sdp);
            EXPECT_TRUE(run.session.ok()) << run.session.error().full();
            if (!run.session) {
                std::printf("host sent %zu messages, client trickled %u\n", run.sent.size(),
                            run.client_candidates);
                if (getenv("TARNO_DUMP_SDP") && !run.sent.empty())
                    if (auto* a = std::get_if<ClientMessage::Answer>(&run.sent[0].value))
                        std::printf("%s\n", a->sdp.c_str());
                for (auto& e : driver.seen)
                    std::printf("client: %s\n", json::serialize(e).substr(0, 200).c_str());
                co_return;
            }
            std::printf("offer -> six channels open (%s): %lld ms\n",
                        round == 0 ? "first" : "later", static_cast<long long>(run.took.count()));
            auto& session = *run.session;

            // The answer left first and alone; candidates went both ways.
            EXPECT_FALSE(run.sent.empty());
            EXPECT_TRUE(!run.sent.empty() &&
                        std::holds_alternative<ClientMessage::Answer>(run.sent.front().value));
            // Chromium offers the playout-delay and transport-wide sequence number
            // extensions; the answer takes each under its id.
            for (const std::string uri :
                 {"http://www.webrtc.org/experiments/rtp-hdrext/playout-delay",
                  "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"}) {
                const std::string offered = extmap_id(offer->sdp, uri);
                EXPECT_FALSE(offered.empty()) << offer->sdp;
                if (auto* a = run.sent.empty()
                                  ? nullptr
                                  : std::get_if<ClientMessage::Answer>(&run.sent.front().value);
                    a && !offered.empty()) {
                    EXPECT_EQ(extmap_id(a->sdp, uri), offered) << a->sdp;
                }
            }
            // The host's own candidates follow during set-up or, when the client connected
            // first (to a peer-reflexive address), wait in the session's queue.
            bool host_trickled = false;
            for (std::size_t i = 1; i < run.sent.size(); ++i)
                host_trickled |= std::holds_alternative<ClientMessage::Ice>(run.sent[i].value);
            if (!host_trickled) {
                auto later = co_await base::timeout(seconds(10), session.next_local_candidate());
                host_trickled = later && *later && later->value().rfind("candidate:", 0) == 0;
            }
            EXPECT_TRUE(host_trickled);
            EXPECT_GT(run.client_candidates, 0u);

            // The client sent on "auth" in the same moment it opened.
            auto first = co_await base::timeout(seconds(20), session.recv_auth());
            EXPECT_TRUE(first && *first);
            if (first && *first) {
                EXPECT_EQ(std::string((*first)->begin(), (*first)->end()), "hello");
            }

            EXPECT_EQ(session.remote_fingerprint(), fingerprint_from_hex(offer->fingerprint));

            // Text both ways.
            auto [got_tx, got_rx] = base::unbounded_channel<ChannelMessage>();
            session.channels().ctrl.set_message_handler(
                [tx = std::move(got_tx)](ChannelMessage m) mutable -> base::Task<void> {
                    tx.send(std::move(m));
                    co_return;
                });
            driver.command({{"cmd", "send"}, {"label", "ctrl"}, {"text", "from client"}});
            auto got = co_await base::timeout(seconds(20), got_rx.recv());
            EXPECT_TRUE(got && *got);
            if (got && *got) {
                EXPECT_EQ(std::string((*got)->data.begin(), (*got)->data.end()), "from client");
                EXPECT_FALSE((*got)->binary);
            }
            // A text message is read with its length: a NUL in it is kept, and so is the rest.
            const std::string with_nul("nul\0kept", 8);
            driver.command({{"cmd", "send"}, {"label", "ctrl"}, {"text", with_nul}});
            auto got_nul = co_await base::timeout(seconds(20), got_rx.recv());
            EXPECT_TRUE(got_nul && *got_nul);
            if (got_nul && *got_nul) {
                EXPECT_EQ(std::string((*got_nul)->data.begin(), (*got_nul)->data.end()), with_nul);
            }
            EXPECT_TRUE(session.channels().chat.send_text("from host").ok());
            std::optional<json::object> chat;
            for (int i = 0; i < 10 && !chat; ++i) {
                auto m = co_await driver.expect("message", seconds(20));
                if (!m)
                    break;
                if (text_of(*m, "label") == "chat")
                    chat = std::move(m);
            }
            EXPECT_TRUE(chat && text_of(*chat, "data") == "from host");

            // Chromium decodes what the track sends.
            auto frames = encoded_frames(g_h264);
            EXPECT_GT(frames.size(), 10u);
            for (auto& f : frames) {
                auto written = co_await session.video_track()->write_sample(std::move(f));
                EXPECT_TRUE(written.ok());
                co_await base::sleep(std::chrono::milliseconds(33));
            }
            long decoded = 0;
            for (int i = 0; i < 40 && decoded < 10; ++i) {
                auto id = driver.command({{"cmd", "stats"}});
                auto stats = co_await driver.expect_reply(id, seconds(20));
                if (!stats)
                    break;
                if (auto* r = stats->if_contains("result"); r && r->is_object())
                    if (auto* d = r->as_object().if_contains("framesDecoded"))
                        decoded = static_cast<long>(d->to_number<double>());
                if (decoded < 10)
                    co_await base::sleep(std::chrono::milliseconds(250));
            }
            EXPECT_GE(decoded, 10);
            // The client reported the packets' arrivals, and the estimate follows from them.
            const auto link = session.video_track()->link_figures();
            std::printf("link: %llu reports, estimate %u bit/s, acked %u bit/s, %llu bytes sent\n",
                        static_cast<unsigned long long>(link.feedback_reports), link.estimate_bps,
                        link.acked_bps, static_cast<unsigned long long>(link.sent_bytes));
            EXPECT_GT(link.feedback_reports, 0u);
            EXPECT_GT(link.acked_bps, 0u);
            EXPECT_GT(link.sent_bytes, 0u);

            if (round == 0) {
                // The host closes: the client sees every channel go. A channel closes at the
                // client only once the host has answered the client's own reset of it, and the
                // host sends that answer just before it stops.
                auto track = session.video_track();
                auto closed = co_await close_session(std::move(*run.session));
                EXPECT_TRUE(closed.ok());
                std::set<std::string> gone;
                while (gone.size() < 6) {
                    auto seen_close = co_await driver.expect("channel_closed", seconds(30));
                    if (!seen_close)
                        break;
                    gone.insert(text_of(*seen_close, "label"));
                }
                EXPECT_EQ(gone,
                          (std::set<std::string>{"auth", "ctrl", "clip", "files", "chat", "meta"}));
                media::VideoSample late{{0, 0, 0, 1, 0x09, 0xf0}, std::chrono::milliseconds(33)};
                auto written = co_await track->write_sample(std::move(late));
                EXPECT_FALSE(written.ok());
            } else {
                // The client closes without a bye: the host learns of it.
                driver.command({{"cmd", "close"}});
                auto lost = co_await base::timeout(seconds(30), session.peer_lost());
                EXPECT_TRUE(lost && *lost);
                auto closed = co_await close_session(std::move(*run.session));
                EXPECT_TRUE(closed.ok());
            }
            driver.seen.clear();
        }
    }());
    EXPECT_TRUE(outcome.ok());
}

// The browser dies without a word (SIGKILL: no close, no bye, its signaling would stay open):
// the host hears nothing more and reports the peer lost once the silence limit has passed. A
// short limit keeps the test quick; a live, idle browser still never falls silent that long.
TEST_F(PeerBrowser, ClientThatVanishesIsLostAfterTheSilenceLimit) {
    auto outcome = runtime->block_on([]() -> base::Task<void> {
        constexpr std::chrono::milliseconds limit{3000};
        Driver driver;
        auto offer = co_await started_offer(driver);
        if (!offer)
            co_return;
        auto run = co_await run_setup(driver, offer->sdp, limit);
        EXPECT_TRUE(run.session.ok()) << run.session.error().full();
        if (!run.session)
            co_return;
        auto& session = *run.session;
        // Nothing is sent either way for four limits: the peer is idle, not gone.
        auto early = co_await base::timeout(4 * limit, session.peer_lost());
        EXPECT_FALSE(early) << "an idle peer was taken for lost: "
                            << (early && *early ? **early : std::string("(none)"));

        auto id = driver.command({{"cmd", "kill_browser"}});
        auto killed = co_await driver.expect_reply(id);
        EXPECT_TRUE(killed && killed->at("ok").as_bool());
        const auto start = std::chrono::steady_clock::now();
        auto lost = co_await base::timeout(3 * limit, session.peer_lost());
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(lost && *lost);
        if (lost && *lost) {
            EXPECT_EQ(**lost, "nothing received from the peer for 3 s");
        }
        EXPECT_GE(took, limit - std::chrono::milliseconds(1500)); // a report may be in flight
        auto closed = co_await close_session(std::move(*run.session));
        EXPECT_TRUE(closed.ok());
    }());
    EXPECT_TRUE(outcome.ok());
}

TEST_F(PeerBrowser, CertificateOtherThanTheOffersFingerprintIsRefused) {
    auto outcome = runtime->block_on([]() -> base::Task<void> {
        Driver driver;
        auto offer = co_await started_offer(driver);
        if (!offer)
            co_return;
        // Same length and form, one digit changed in every a=fingerprint line.
        std::string sdp = offer->sdp;
        for (auto pos = sdp.find("a=fingerprint:sha-256 "); pos != std::string::npos;
             pos = sdp.find("a=fingerprint:sha-256 ", pos + 1)) {
            auto& c = sdp[pos + 22];
            c = c == '0' ? '1' : '0';
        }
        auto run = co_await run_setup(driver, sdp);
        EXPECT_FALSE(run.session.ok());
        if (!run.session.ok()) {
            EXPECT_EQ(run.session.error().display(),
                      "client certificate does not match the offer fingerprint");
        }
    }());
    EXPECT_TRUE(outcome.ok());
}

// The payload type of the answer's H.264 format ("a=rtpmap:<pt> H264/90000"); -1 if none.
int h264_payload(const std::string& sdp) {
    const auto at = sdp.find(" H264/90000");
    const auto start = at == std::string::npos ? at : sdp.rfind("a=rtpmap:", at);
    return start == std::string::npos ? -1 : std::stoi(sdp.substr(start + 9, at - start - 9));
}

// Every packet of the stream that ends a picture is lost on its way (the RTP marker bit with
// the H.264 payload type; retransmissions travel under another type). A receiver learns of
// such a loss only from a later packet: the next picture's first one, which it answers with a
// NACK, and after the last picture before a pause none comes, so the sender must send that
// packet again by itself. Every picture then decodes, and the receiver never asks for a key
// picture.
TEST_F(PeerBrowser, PicturesWhoseLastPacketsAreLostAllDecodeWithoutAKeyFrameRequest) {
    auto outcome = runtime->block_on([]() -> base::Task<void> {
        Driver driver;
        auto established = co_await established_session(driver);
        if (!established)
            co_return;
        auto& run = *established;
        auto& session = *run.session;
        const auto* answer = std::get_if<ClientMessage::Answer>(&run.sent.front().value);
        const int pt = answer ? h264_payload(answer->sdp) : -1;
        EXPECT_GT(pt, 0);
        if (pt <= 0)
            co_return;
        // Byte 1 of the RTP header: the marker bit and the payload type.
        const std::string rule =
            "INPUT -p udp -m u32 --u32 \"0>>22&0x3C@8>>16&0xFF=" + std::to_string(0x80 | pt) +
            "\" -j DROP";
        const bool dropping = std::system(("iptables -A " + rule).c_str()) == 0;
        EXPECT_TRUE(dropping) << "iptables with the u32 match is needed here";

        // A burst of pictures, then the screen stays still.
        auto frames = encoded_frames(g_noisy_h264);
        frames.resize(8);
        for (auto& f : frames) {
            auto written = co_await session.video_track()->write_sample(std::move(f));
            EXPECT_TRUE(written.ok());
            co_await base::sleep(std::chrono::milliseconds(33));
        }
        // Well within the 3 s after which the receiver asks for a key picture of its own.
        json::object last;
        for (int i = 0; i < 20; ++i) {
            auto id = driver.command({{"cmd", "stats"}});
            auto stats = co_await driver.expect_reply(id, seconds(20));
            if (stats)
                if (auto* r = stats->if_contains("result"); r && r->is_object())
                    last = r->as_object();
            if (last.contains("framesDecoded") &&
                last.at("framesDecoded").to_number<double>() >= frames.size())
                break;
            co_await base::sleep(std::chrono::milliseconds(100));
        }
        if (dropping)
            (void)std::system(("iptables -D " + rule).c_str());
        const auto count = [&](const char* key) {
            return last.contains(key) ? last.at(key).to_number<double>() : -1;
        };
        EXPECT_EQ(count("framesDecoded"), static_cast<double>(frames.size()))
            << json::serialize(last);
        EXPECT_GE(count("retransmittedPacketsReceived"), 1) << json::serialize(last);
        EXPECT_EQ(count("pliCount"), 0) << json::serialize(last);
        EXPECT_EQ(count("firCount"), 0) << json::serialize(last);
        EXPECT_FALSE(session.video_track()->take_keyframe_request());
        auto closed = co_await close_session(std::move(*run.session));
        EXPECT_TRUE(closed.ok());
    }());
    EXPECT_TRUE(outcome.ok());
}

// A screen of its own showing a page of text, for the cases that stream the real screen: the
// host captures all of it, so no other test's window may appear there.
class PeerBrowserScreen : public PeerBrowser {
protected:
    static constexpr std::uint16_t kWidth = 1280, kHeight = 720;
    static constexpr int kScrollStep = 8;
    static constexpr int kScrollSteps = 6 * 30; // 6 s at one step every 33 ms

    void SetUp() override {
        if (!g_skip.empty())
            GTEST_SKIP() << g_skip;
        if (std::system("command -v Xvfb >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "Xvfb is not installed";
        auto drawn = media::x11::render_text_page(kWidth, kHeight + kScrollStep * kScrollSteps, 3);
        if (!drawn)
            GTEST_SKIP() << drawn.error().full();
        display_.emplace(kWidth, kHeight);
        ASSERT_FALSE(display_->display().empty()) << "Xvfb did not start";
        // Before the runtime's threads: the capture and the page connect to $DISPLAY.
        if (const char* before = std::getenv("DISPLAY"))
            display_before_ = before;
        ::setenv("DISPLAY", display_->display().c_str(), 1);
        page_.emplace(std::move(*drawn), kWidth, kHeight);
        PeerBrowser::SetUp();
    }
    void TearDown() override {
        page_.reset();
        display_.reset();
        if (display_before_)
            ::setenv("DISPLAY", display_before_->c_str(), 1);
        else
            ::unsetenv("DISPLAY");
    }

    std::optional<media::x11::PrivateDisplay> display_;
    std::optional<std::string> display_before_;
    std::optional<media::x11::ScrollingPage> page_;
};

// The client's count of decoded frames; -1 without an answer.
base::Task<double> frames_decoded(Driver& driver) {
    auto id = driver.command({{"cmd", "stats"}});
    auto stats = co_await driver.expect_reply(id, seconds(20));
    if (!stats || !stats->at("ok").as_bool())
        co_return -1;
    const auto& result = stats->at("result").as_object();
    auto* decoded = result.if_contains("framesDecoded");
    co_return decoded ? decoded->to_number<double>() : -1;
}

// Behind a slow link (2 Mbit/s with a 100 ms queue: a tc token bucket on the namespace's
// loopback, which every packet of the session passes, both ways) a page of text scrolls 8 px
// every 33 ms, which at the encoder's full quality takes more than the link carries. The
// picture keeps moving all the same: after the first two seconds the client decodes frames in
// every second of the scroll.
TEST_F(PeerBrowserScreen, ScrollingTextBehindASlowLinkKeepsMoving) {
    const Bottleneck link(2000, 100);
    if (!link.failed().empty())
        GTEST_SKIP() << link.failed();
    auto outcome = runtime->block_on([](media::x11::ScrollingPage& page) -> base::Task<void> {
        Driver driver;
        auto established = co_await established_session(driver);
        if (!established)
            co_return;
        auto& run = *established;
        auto& session = *run.session;
        auto ex = co_await boost::asio::this_coro::executor;
        auto streaming = co_await media::start_screen_stream(ex, media::make_capture_source(),
                                                             session.video_track());
        EXPECT_TRUE(streaming.ok()) << streaming.error().full();
        if (streaming) {
            // The still page first, for up to 20 s: the scroll is watched whether it came or not.
            double decoded = co_await frames_decoded(driver);
            for (int i = 0; i < 80 && decoded <= 0; ++i) {
                co_await base::sleep(std::chrono::milliseconds(250));
                decoded = co_await frames_decoded(driver);
            }
            std::printf("frames decoded before the scroll: %.0f\n", decoded);

            page.scroll(kScrollStep, kScrollSteps);
            const auto start = std::chrono::steady_clock::now();
            std::vector<double> per_second;
            std::string shown;
            for (int s = 1; s <= kScrollSteps / 30; ++s) {
                const auto due = start + seconds(s);
                co_await base::sleep(std::chrono::duration_cast<std::chrono::milliseconds>(
                    due - std::chrono::steady_clock::now()));
                const double now = co_await frames_decoded(driver);
                per_second.push_back(now - decoded);
                shown +=
                    (shown.empty() ? "" : " ") + std::to_string(static_cast<int>(now - decoded));
                decoded = now;
            }
            page.wait();
            std::printf("frames decoded in each second of the scroll: %s\n", shown.c_str());
            for (std::size_t s = 2; s < per_second.size(); ++s)
                EXPECT_GT(per_second[s], 0)
                    << "second " << s + 1 << " of the scroll; frames decoded in each: " << shown;
            streaming->abort();
            (void)co_await streaming->join();
        }
        auto closed = co_await close_session(std::move(*run.session));
        EXPECT_TRUE(closed.ok());
    }(*page_));
    EXPECT_TRUE(outcome.ok());
}

// Before any thread exists: the browser's environment, then the test stream.
void prepare() {
    g_skip = testing::prepare_browser_environment();
    if (!g_skip.empty())
        return;
    g_h264 = std::filesystem::temp_directory_path() /
             ("tarno-peer-test-" + std::to_string(getpid()) + ".h264");
    g_noisy_h264 = std::filesystem::path(g_h264).replace_extension(".noisy.h264");
    if (!make_test_stream(g_h264, 45) || !make_test_stream(g_noisy_h264, 8, true))
        g_skip = "ffmpeg could not make the test streams";
}
} // namespace
} // namespace tarno::transport

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!GTEST_FLAG_GET(list_tests))
        tarno::transport::prepare();
    int rc = RUN_ALL_TESTS();
    for (const auto& made : {tarno::transport::g_h264, tarno::transport::g_noisy_h264})
        if (!made.empty())
            std::filesystem::remove(made);
    return rc;
}
