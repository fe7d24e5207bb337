// Remote sessions against headless Chromium on loopback (tools/client driven over JSON lines):
// offer -> six channels open, glass-to-glass latency of a change on the X screen, and frames
// decoded with several sessions streaming the screen at once. Each case runs once and reports
// its figures as counters. Needs $DISPLAY (bench/run starts a 1280x720 Xvfb), chromium, node
// and root for the private network namespace.
#include <benchmark/benchmark.h>
#include <boost/json/src.hpp>
#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "media/capture_source.hpp"
#include "media/monitors.hpp"
#include "media/screen_stream.hpp"
#include "media/test_support.hpp"
#include "media/video_pipeline.hpp"
#include "media/x11/connection.hpp"
#include "media/x11/testing/screen_picture.hpp"
#include "media/x11/testing/scrolling_page.hpp"
#include "media/x11/testing/test_pointer.hpp"
#include "media/x11/testing/text_page.hpp"
#include "moving_screen.hpp"
#include "picture_psnr.hpp"
#include "sampler.hpp"
#include "stats.hpp"
#include "transport/browser_client.hpp"
#include "transport/h264_track.hpp"
#include "transport/peer_warm_up.hpp"

namespace tarno::transport {
namespace {

using namespace testing;
using std::chrono::milliseconds;
namespace x11 = media::x11;

std::unique_ptr<base::Runtime> g_runtime;

// Where the client runs: in this network namespace (the default), or in one of its own behind a
// delayed path (DelayedPath sets it for its lifetime), and where the host gathers for it.
struct ClientPath {
    std::string netns;
    std::string host_address = "127.0.0.1";
};
ClientPath g_client_path;

using bench::highest;
using bench::lowest;
using bench::median;
using bench::percentile;
using bench::wall_ms;

double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

double seconds_since(std::chrono::steady_clock::time_point a,
                     std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

double number_of(const json::object& o, const char* key) {
    auto* v = o.if_contains(key);
    return v && v->is_number() ? v->to_number<double>() : NAN;
}

using bench::Animator;
using bench::desktop;
using bench::DesktopScreen;
using bench::screen_size;
using bench::Size;

std::vector<std::uint8_t> solid(Size s, std::array<std::uint8_t, 3> rgb) {
    std::vector<std::uint8_t> px(std::size_t{s.width} * s.height * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = rgb[2];
        px[i + 1] = rgb[1];
        px[i + 2] = rgb[0];
        px[i + 3] = 255;
    }
    return px;
}

// One session against one client, and the pipeline streaming the screen on it.
struct Client {
    explicit Client(Driver* d) : driver(d) {}

    Driver* driver;
    std::optional<SetupRun> run; // run->session is the host's session
    std::optional<base::JoinHandle<void>> pipeline;
    double offered_ms = NAN; // the offer went to the host

    HostSession& session() { return *run->session; }
};

base::Task<base::Status> open_session(Client& c) {
    auto offer = co_await make_offer(*c.driver);
    if (!offer)
        co_return base::Error("client made no offer");
    c.offered_ms = wall_ms();
    auto setup = run_setup(*c.driver, offer->sdp, kPeerSilenceLimit, g_client_path.host_address);
    auto run = co_await std::move(setup);
    if (!run.session)
        co_return base::Error(run.session.error().full()).context("session set-up");
    c.run.emplace(std::move(run));
    co_return base::Status{};
}

// One sample the pipeline wrote to the track: when its encode began (the pipeline reads the
// link's budget just before it encodes), when the write returned, its size, whether it is an
// IDR picture, the link's estimate and queue at that reading, and when it left the send queue:
// the media bytes sent passed what was queued before it plus its own bytes. Its packets' headers
// are not counted, so that is no later than its last packet left (the receiver's time of that
// packet is no earlier).
struct SampleRecord {
    double encode_from_ms = NAN;
    double written_ms = NAN;
    double bytes = 0;
    bool idr = false;
    double estimate_kbit = NAN;
    double queued_ms = NAN;
    double left_ms = NAN;
    std::uint64_t left_at = 0; // media bytes sent once its last packet has left
};

// Where the host's side of a change stands: when a captured frame first showed the awaited
// colour at the screen's centre, and when the next sample went to the track after it. Fed by
// pass-through wrappers around the real capture source and track.
class Probe {
public:
    void await_colour(std::array<std::uint8_t, 3> rgb, int tolerance) {
        std::lock_guard lock(m_);
        awaited_ = rgb;
        tolerance_ = tolerance;
        captured_ms_ = written_ms_ = written_bytes_ = written_total_ = NAN;
        pending_write_ = false;
        change_sample_.reset();
    }
    // (captured, written), NAN for what has not happened.
    std::pair<double, double> times() {
        std::lock_guard lock(m_);
        return {captured_ms_, written_ms_};
    }

    void captured(const media::CapturedFrame& f) {
        std::lock_guard lock(m_);
        if (!awaited_ || !std::isnan(captured_ms_) || f.width == 0 || f.height == 0)
            return;
        const std::uint8_t* p =
            f.data.data() + std::size_t{f.height / 2} * f.stride + f.width / 2 * 4;
        const std::array<std::uint8_t, 3> rgb{p[2], p[1], p[0]};
        for (std::size_t i = 0; i < 3; ++i)
            if (std::abs(int(rgb[i]) - int((*awaited_)[i])) > tolerance_)
                return;
        captured_ms_ = static_cast<double>(f.timestamp_ms);
        pending_write_ = true;
    }
    // The pipeline read the link's budget: before each encode it does.
    void budget_read(const media::LinkBudget& b) {
        std::lock_guard lock(m_);
        budget_ms_ = wall_ms();
        budget_ = b;
    }
    // `left_at`: the media bytes sent once this sample's last packet has left the send queue.
    void written(std::size_t bytes, bool idr, std::uint64_t left_at) {
        bytes_total_ += bytes;
        std::lock_guard lock(m_);
        const double now = wall_ms();
        samples_.push_back({budget_ms_, now, static_cast<double>(bytes), idr,
                            budget_.target_bps / 1000.0,
                            static_cast<double>(budget_.queued.count()), NAN, left_at});
        if (pending_write_) {
            written_ms_ = now;
            written_bytes_ = static_cast<double>(bytes);
            written_total_ = static_cast<double>(bytes_total_.load());
            change_sample_ = samples_.size() - 1;
        }
        pending_write_ = false;
    }
    // The media bytes that have left the send queue so far, read at `now_ms`.
    void media_sent(std::uint64_t sent, double now_ms) {
        std::lock_guard lock(m_);
        for (std::size_t i = samples_.size(); i-- > unsent_;)
            if (std::isnan(samples_[i].left_ms) && samples_[i].left_at <= sent)
                samples_[i].left_ms = now_ms;
        while (unsent_ < samples_.size() && !std::isnan(samples_[unsent_].left_ms))
            ++unsent_;
    }
    // The sample that carried the awaited change, if one was written.
    std::optional<SampleRecord> change_sample() {
        std::lock_guard lock(m_);
        if (!change_sample_)
            return std::nullopt;
        return samples_[*change_sample_];
    }
    // Every sample written from `from_ms` to `to_ms`.
    std::vector<SampleRecord> samples_between(double from_ms, double to_ms) {
        std::lock_guard lock(m_);
        std::vector<SampleRecord> out;
        for (auto& s : samples_)
            if (s.written_ms >= from_ms && s.written_ms <= to_ms)
                out.push_back(s);
        return out;
    }
    double written_bytes() {
        std::lock_guard lock(m_);
        return written_bytes_;
    }
    // Every sample's bytes written to the track so far; and that count just after the sample
    // that followed the awaited colour's capture.
    std::uint64_t bytes_total() const { return bytes_total_.load(); }
    double written_total() {
        std::lock_guard lock(m_);
        return written_total_;
    }
    // Key-frame requests (PLI, FIR) the host received, so far.
    void keyframe_requested() { ++keyframe_requests_; }
    int keyframe_requests() const { return keyframe_requests_.load(); }

private:
    std::mutex m_;
    std::optional<std::array<std::uint8_t, 3>> awaited_;
    int tolerance_ = 0;
    double captured_ms_ = NAN, written_ms_ = NAN, written_bytes_ = NAN, written_total_ = NAN;
    bool pending_write_ = false;
    double budget_ms_ = NAN;
    media::LinkBudget budget_;
    std::vector<SampleRecord> samples_;
    std::size_t unsent_ = 0; // samples before it have all left
    std::optional<std::size_t> change_sample_;
    std::atomic<int> keyframe_requests_{0};
    std::atomic<std::uint64_t> bytes_total_{0};
};

class ProbedCapture final : public media::CaptureSource {
public:
    ProbedCapture(std::unique_ptr<media::CaptureSource> inner, std::shared_ptr<Probe> probe)
        : inner_(std::move(inner)), probe_(std::move(probe)) {}
    base::Task<base::Result<std::vector<media::MonitorInfo>>> list_monitors() override {
        return inner_->list_monitors();
    }
    base::Task<base::Status> select_monitor(std::uint32_t index) override {
        return inner_->select_monitor(index);
    }
    base::Task<base::Result<std::optional<media::CapturedFrame>>> next_frame() override {
        auto next = inner_->next_frame();
        auto frame = co_await std::move(next);
        if (frame && *frame)
            probe_->captured(**frame);
        co_return frame;
    }

private:
    std::unique_ptr<media::CaptureSource> inner_;
    std::shared_ptr<Probe> probe_;
};

// Also reads the link's figures every millisecond, for when each sample's packets left.
class ProbedTrack final : public media::VideoTrack {
public:
    ProbedTrack(std::shared_ptr<H264Track> inner, std::shared_ptr<Probe> probe)
        : inner_(std::move(inner)), probe_(std::move(probe)),
          reader_([inner = inner_, probe = probe_](std::stop_token stop) {
              // Real-time, where allowed (root): on a busy machine an ordinary thread wakes up to
              // tens of milliseconds late, and the reading would say the packets left then.
              const sched_param fifo{1};
              (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo);
              while (!stop.stop_requested()) {
                  const auto f = inner->link_figures();
                  probe->media_sent(f.sent_bytes - f.rtx_bytes, wall_ms());
                  std::this_thread::sleep_for(std::chrono::microseconds(500));
              }
          }) {}
    base::Task<base::Status> write_sample(media::VideoSample sample) override {
        const std::size_t bytes = sample.data.size();
        const bool idr = media::testing::has_idr_slice(sample.data);
        // Whatever is queued or sent already leaves before this sample's packets.
        const auto f = inner_->link_figures();
        const std::uint64_t left_at = f.sent_bytes - f.rtx_bytes + f.send_queue_bytes + bytes;
        auto write = inner_->write_sample(std::move(sample));
        auto written = co_await std::move(write);
        probe_->written(bytes, idr, left_at);
        co_return written;
    }
    bool take_keyframe_request() override {
        const bool asked = inner_->take_keyframe_request();
        if (asked)
            probe_->keyframe_requested();
        return asked;
    }
    base::Task<void> keyframe_requested() override { return inner_->keyframe_requested(); }
    media::LinkBudget link_budget() override {
        const auto b = inner_->link_budget();
        probe_->budget_read(b);
        return b;
    }
    void encoder_target_changed(std::uint32_t bps) override { inner_->encoder_target_changed(bps); }

private:
    std::shared_ptr<H264Track> inner_;
    std::shared_ptr<Probe> probe_;
    std::jthread reader_;
};

// What the host does when a session starts: the primary monitor, captured, encoded and written
// to the session's track; with a probe, through the wrappers above.
base::Task<base::Status> start_pipeline(Client& c, std::shared_ptr<Probe> probe = nullptr) {
    std::unique_ptr<media::CaptureSource> source = media::make_capture_source();
    std::shared_ptr<media::VideoTrack> track = c.session().video_track();
    if (probe) {
        source = std::make_unique<ProbedCapture>(std::move(source), probe);
        track = std::make_shared<ProbedTrack>(c.session().video_track(), probe);
    }
    auto ex = co_await boost::asio::this_coro::executor;
    auto start = media::start_screen_stream(ex, std::move(source), std::move(track));
    TARNO_CO_TRY(base::JoinHandle<void> pipeline, co_await std::move(start));
    c.pipeline.emplace(std::move(pipeline));
    co_return base::Status{};
}

// The pipeline first (it writes to the track), then the session, then the client's side.
base::Task<void> end_session(Client& c) {
    if (c.pipeline) {
        c.pipeline->abort();
        auto joined = c.pipeline->join();
        (void)co_await std::move(joined);
        c.pipeline.reset();
    }
    if (c.run && c.run->session) {
        auto closing = close_session(std::move(*c.run->session));
        (void)co_await std::move(closing);
    }
    c.run.reset();
    auto id = c.driver->command({{"cmd", "close"}});
    auto closed = c.driver->expect_reply(id, seconds(10));
    (void)co_await std::move(closed);
    c.driver->seen.clear();
}

base::Task<std::optional<json::object>> call(Driver& d, json::object cmd, seconds limit) {
    auto id = d.command(std::move(cmd));
    auto reply = co_await d.expect_reply(id, limit);
    if (!reply || !reply->at("ok").as_bool()) {
        if (reply)
            std::fprintf(stderr, "client: %s\n", text_of(*reply, "error").c_str());
        co_return std::nullopt;
    }
    co_return reply->at("result").as_object();
}

base::Task<base::Status> started(Driver& d) {
    auto ready = co_await d.expect("ready", seconds(90));
    if (!ready)
        co_return base::Error("driver did not start");
    co_return base::Status{};
}

// ---- offer -> six channels open ----

struct SetupFigures {
    double first_ms = NAN;
    std::vector<double> later_ms;
    double first_picture_ms = NAN; // offer -> the client presented its first decoded picture
    std::vector<double> later_picture_ms;
    double browser_first_ms = NAN; // the same between two peers in one Chromium page
    std::vector<double> browser_later_ms;
};

// Two peers in a fresh page of its own, so that its first round is a page's first.
base::Task<base::Status> measure_browser_setups(int later_rounds, SetupFigures& figures) {
    Driver driver(g_client_path.netns);
    TARNO_CO_CHECK(co_await started(driver));
    auto asked =
        call(driver, {{"cmd", "loopback_setup"}, {"rounds", later_rounds + 1}}, seconds(120));
    auto result = co_await std::move(asked);
    if (!result)
        co_return base::Error("the page's own set-up failed");
    const auto& took = result->at("took_ms").as_array();
    for (std::size_t i = 0; i < took.size(); ++i) {
        const double ms = took[i].to_number<double>();
        if (i == 0)
            figures.browser_first_ms = ms;
        else
            figures.browser_later_ms.push_back(ms);
    }
    co_return base::Status{};
}

base::Task<base::Result<SetupFigures>> measure_setups(int later_rounds) {
    SetupFigures figures;
    {
        auto browser = measure_browser_setups(later_rounds, figures);
        TARNO_CO_CHECK(co_await std::move(browser));
    }
    Driver driver(g_client_path.netns);
    TARNO_CO_CHECK(co_await started(driver));
    // The page's clock against ours, from the call with the shortest round trip.
    double clock_offset = NAN, bound = INFINITY;
    for (int i = 0; i < 10; ++i) {
        const double sent = wall_ms();
        auto asked = call(driver, {{"cmd", "wall_clock"}}, seconds(10));
        auto clock = co_await std::move(asked);
        const double back = wall_ms();
        if (clock && (back - sent) / 2 < bound) {
            bound = (back - sent) / 2;
            clock_offset = number_of(*clock, "now_ms") - (sent + back) / 2;
        }
    }
    for (int round = 0; round <= later_rounds; ++round) {
        Client c(&driver);
        // Any colour: the first decoded picture the page presents.
        auto armed = call(driver,
                          {{"cmd", "watch_colour"},
                           {"rgb", json::array{0, 0, 0}},
                           {"tolerance", 255},
                           {"via", "frame"}},
                          seconds(10));
        if (!co_await std::move(armed))
            co_return base::Error("no watch for the first picture");
        auto opened = open_session(c);
        TARNO_CO_CHECK(co_await std::move(opened));
        const double took = static_cast<double>(c.run->took.count());
        if (round == 0)
            figures.first_ms = took;
        else
            figures.later_ms.push_back(took);
        auto piped = start_pipeline(c);
        base::Status streaming = co_await std::move(piped);
        if (streaming) {
            auto wait = call(driver, {{"cmd", "colour_seen"}, {"timeout_ms", 10000}}, seconds(20));
            if (auto seen = co_await std::move(wait)) {
                const double ms = number_of(*seen, "presented_ms") - clock_offset - c.offered_ms;
                if (round == 0)
                    figures.first_picture_ms = ms;
                else
                    figures.later_picture_ms.push_back(ms);
            }
            driver.seen.clear();
        }
        auto ended = end_session(c);
        co_await std::move(ended);
    }
    co_return figures;
}

void BM_SessionSetup(benchmark::State& state) {
    constexpr int kLaterRounds = 10;
    for (auto _ : state) {
        auto done = g_runtime->block_on(measure_setups(kLaterRounds));
        if (!done || !done.value()) {
            state.SkipWithError(done ? done.value().error().full().c_str() : "task failed");
            return;
        }
        const auto& f = *done.value();
        state.counters["first_ms"] = f.first_ms;
        state.counters["later_median_ms"] = median(f.later_ms);
        state.counters["later_min_ms"] = *std::min_element(f.later_ms.begin(), f.later_ms.end());
        state.counters["later_max_ms"] = *std::max_element(f.later_ms.begin(), f.later_ms.end());
        state.counters["later_rounds"] = static_cast<double>(f.later_ms.size());
        state.counters["browser_first_ms"] = f.browser_first_ms;
        state.counters["browser_later_median_ms"] = median(f.browser_later_ms);
        state.counters["first_picture_ms"] = f.first_picture_ms;
        state.counters["later_picture_median_ms"] = median(f.later_picture_ms);
        state.counters["later_picture_min_ms"] = lowest(f.later_picture_ms);
        state.counters["later_picture_max_ms"] = highest(f.later_picture_ms);
    }
}
BENCHMARK(BM_SessionSetup)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- glass to glass ----

// Saturated, and far apart from each neighbour in at least one channel.
constexpr std::array<std::array<std::uint8_t, 3>, 6> kColours{{
    {220, 40, 40},
    {40, 200, 60},
    {40, 60, 220},
    {230, 210, 40},
    {200, 40, 200},
    {40, 200, 210},
}};
constexpr int kTolerance = 40;
// How often the page reads the receiver's counters while it waits for a change.
constexpr int kStatsEveryMs = 10;

// What the receiver's counters (getStats) say of one change: from the last reading before the
// change to the first after it was seen.
struct ReceiverView {
    double decoded_by_ms = NAN;    // the first reading that counted the frame decoded (an upper
                                   // bound: Chromium answers getStats from a short-lived cache)
    double jitter_buffer_ms = NAN; // mean time the frames emitted meanwhile spent in its buffer
    double target_delay_ms = NAN;  // mean jitter-buffer target over those frames
    double inter_frame_ms = NAN;   // mean gap between the frames decoded meanwhile
    double frames_decoded = 0, frames_dropped = 0, freezes = 0, nacks = 0, plis = 0, firs = 0;
};

struct Change {
    double host_ms;        // the X server has the new colour (after its round trip)
    double captured_ms;    // a captured frame showed it (the capture's hand-over, ms resolution)
    double written_ms;     // the next sample after that went to the track
    double bytes;          // that sample's size
    double received_ms;    // the last packet of the frame that showed it arrived (NAN if unknown)
    double presented_ms;   // that frame went to the compositor
    double seen_ms;        // the colour matched in a decoded frame
    bool exact;            // no frame went by unexamined just before the match
    int session;           // which session of the run, from 0
    int keyframe_requests; // PLI/FIR the host received while the change was on its way
    ReceiverView receiver;
    int error;         // the matched colour's largest difference from the awaited one
    std::string shown; // the colours of the frames the receiver showed before the match
    double polled_ms;  // the frame on show, read every 10 ms, first had the colour (NAN: never)
    std::optional<SampleRecord> sample; // the sample that carried it
    std::vector<SampleRecord> around;   // every sample from 1 s before the change to its sight
};

// The largest channel difference between a colour the page read and `rgb`; -1 for none.
int colour_error(const json::value* read, const std::array<std::uint8_t, 3>& rgb) {
    if (!read || !read->is_array() || read->as_array().size() != 3)
        return -1;
    int worst = 0;
    for (std::size_t i = 0; i < 3; ++i)
        worst = std::max(worst, std::abs(static_cast<int>(read->as_array()[i].to_number<double>()) -
                                         static_cast<int>(rgb[i])));
    return worst;
}

// "t ms: r,g,b" for each frame the watch saw before its match, `host` the change's time.
std::string colours_shown(const json::object& seen, double host, double clock_offset) {
    std::string out;
    const auto* frames = seen.if_contains("presented");
    if (!frames || !frames->is_array())
        return out;
    const auto& list = frames->as_array();
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
        const auto& f = list[i].as_object();
        const auto* rgb = f.if_contains("rgb");
        if (!rgb || !rgb->is_array() || rgb->as_array().size() != 3)
            continue;
        const auto& c = rgb->as_array();
        out += fmt::format("{}{:.0f} ms: {:.0f},{:.0f},{:.0f}", out.empty() ? "" : "; ",
                           number_of(f, "presented_ms") - clock_offset - host,
                           c[0].to_number<double>(), c[1].to_number<double>(),
                           c[2].to_number<double>());
    }
    return out;
}

// Reads the page's counter rows (oldest first) around one change: `before` is the page-clock
// time of the change.
ReceiverView receiver_view(const json::array& rows, double before) {
    ReceiverView v;
    const json::object* first = nullptr;
    const json::object* last = nullptr;
    for (auto& r : rows) {
        if (!r.is_object())
            continue;
        const auto& row = r.as_object();
        if (number_of(row, "t") <= before || !first)
            first = &row;
        last = &row;
    }
    if (!first || !last)
        return v;
    auto delta = [&](const char* key) { return number_of(*last, key) - number_of(*first, key); };
    const double base_decoded = number_of(*first, "framesDecoded");
    for (auto& r : rows) {
        const auto& row = r.as_object();
        if (number_of(row, "t") > before && number_of(row, "framesDecoded") > base_decoded) {
            v.decoded_by_ms = number_of(row, "t");
            break;
        }
    }
    const double emitted = delta("jitterBufferEmittedCount");
    if (emitted > 0) {
        v.jitter_buffer_ms = delta("jitterBufferDelay") / emitted * 1e3;
        v.target_delay_ms = delta("jitterBufferTargetDelay") / emitted * 1e3;
    }
    v.frames_decoded = delta("framesDecoded");
    if (v.frames_decoded > 0)
        v.inter_frame_ms = delta("totalInterFrameDelay") / v.frames_decoded * 1e3;
    v.frames_dropped = delta("framesDropped");
    v.freezes = delta("freezeCount");
    v.nacks = delta("nackCount");
    v.plis = delta("pliCount");
    v.firs = delta("firCount");
    return v;
}

// What counts as a sight of the colour: within `tolerance` in each channel at the picture's
// centre, or with `whole_picture` at nine points spread over it (a client that looks at the
// whole screen sees a change only once all of it shows).
struct Sight {
    int tolerance = kTolerance;
    bool whole_picture = false;
};

// `via`: how the page reads the pixel, "frame" (the decoded frame's planes) or "canvas". With
// `planes` the match brings the matched frame's whole picture.
json::object watch_command(std::size_t colour, const char* via, int stats_every_ms = kStatsEveryMs,
                           bool planes = false, Sight sight = {}) {
    const auto& c = kColours[colour];
    json::object cmd{{"cmd", "watch_colour"},
                     {"x", 0.5},
                     {"y", 0.5},
                     {"rgb", json::array{c[0], c[1], c[2]}},
                     {"tolerance", sight.tolerance},
                     {"via", via},
                     {"stats_every_ms", stats_every_ms},
                     {"planes", planes}};
    if (sight.whole_picture) {
        json::array points;
        for (double y : {0.5, 0.1, 0.9})
            for (double x : {0.5, 0.1, 0.9})
                points.push_back(json::array{x, y});
        cmd["points"] = std::move(points);
    }
    return cmd;
}

// What the network cost over a case's sessions: the receiver's counters and the host's.
struct Repairs {
    double packets_lost = 0, nacks = 0, plis = 0, firs = 0, retransmitted_received = 0;
    double rtx_requests = 0, rtx_packets = 0, tail_resends = 0, keyframe_requests = 0;
};

struct GlassFigures {
    std::vector<Change> changes;
    int missed = 0;
    double clock_offset_ms = NAN; // page clock minus host clock
    double clock_bound_ms = NAN;  // the offset is known to within this
    Repairs repairs;
};

// Adds one session's counts, read just before it ends.
base::Task<void> count_repairs(Driver& driver, Client& c, const Probe& probe, Repairs& r) {
    auto asked = call(driver, {{"cmd", "stats"}}, seconds(10));
    if (auto s = co_await std::move(asked)) {
        r.packets_lost += number_of(*s, "packetsLost");
        r.nacks += number_of(*s, "nackCount");
        r.plis += number_of(*s, "pliCount");
        r.firs += number_of(*s, "firCount");
        r.retransmitted_received += number_of(*s, "retransmittedPacketsReceived");
    }
    const auto sent = c.session().video_track()->retransmissions();
    r.rtx_requests += sent.requests;
    r.rtx_packets += sent.packets;
    r.tail_resends += sent.tail_resends;
    r.keyframe_requests += probe.keyframe_requests();
}

// Drops `percent` % of the UDP datagrams that anything in this network namespace receives,
// for as long as it lives (both ends of every session are here).
class PacketLoss {
public:
    explicit PacketLoss(int percent) : rule_(rule(percent)) {
        if (percent > 0)
            ok_ = std::system(("iptables -A " + rule_).c_str()) == 0;
    }
    ~PacketLoss() {
        if (ok_)
            (void)std::system(("iptables -D " + rule_).c_str());
    }
    PacketLoss(const PacketLoss&) = delete;
    PacketLoss& operator=(const PacketLoss&) = delete;
    bool failed(int percent) const { return percent > 0 && !ok_; }

private:
    static std::string rule(int percent) {
        return fmt::format("INPUT -p udp -m statistic --mode random --probability {:.2f} -j DROP",
                           percent / 100.0);
    }
    std::string rule_;
    bool ok_ = false;
};

// The page's wall clock against ours: the call with the shortest round trip bounds it best.
base::Task<void> compare_clocks(Driver& driver, GlassFigures& figures) {
    for (int i = 0; i < 10; ++i) {
        const double sent = wall_ms();
        auto asked = call(driver, {{"cmd", "wall_clock"}}, seconds(10));
        auto clock = co_await std::move(asked);
        const double back = wall_ms();
        if (!clock)
            co_return;
        const double bound = (back - sent) / 2;
        if (std::isnan(figures.clock_bound_ms) || bound < figures.clock_bound_ms) {
            figures.clock_bound_ms = bound;
            figures.clock_offset_ms = number_of(*clock, "now_ms") - (sent + back) / 2;
        }
    }
}

// How the marker changes: after a random pause (a change that follows a still moment), or at a
// fixed pace as typed characters come.
struct Pacing {
    int min_ms;
    int max_ms;
    bool from_change; // the pause runs from the change itself (a fixed pace), else from its sight
};

// The root window's own colour, as `xsetroot -solid` sets it (no window over the screen): what
// a client watching the root window's colour sees change.
class RootColour {
public:
    RootColour() : conn_(x11::connect_display(nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    }
    ~RootColour() { xcb_disconnect(conn_); }
    RootColour(const RootColour&) = delete;
    RootColour& operator=(const RootColour&) = delete;
    // The colour of the picture's first pixel (B,G,R,X) over the whole root window.
    void update(std::span<const std::uint8_t> bgrx) {
        const std::uint32_t pixel =
            std::uint32_t{bgrx[2]} << 16 | std::uint32_t{bgrx[1]} << 8 | bgrx[0];
        xcb_change_window_attributes(conn_, root_, XCB_CW_BACK_PIXEL, &pixel);
        xcb_clear_area(conn_, 0, root_, 0, 0, 0, 0);
        std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    }

private:
    xcb_connection_t* conn_;
    xcb_window_t root_ = 0;
};

// The first colour is on the screen already: seen once the stream decodes. A capture that
// sends frames only on a change may have sent its only one before the client could decode it,
// so the marker is redrawn until a frame shows it (for 20 s at most).
template <class Marker>
base::Task<bool> shows_first_colour(Driver& driver, Marker& marker,
                                    const std::vector<std::uint8_t>& picture, const char* via) {
    std::optional<json::object> first, decoding;
    for (int tries = 0; tries < 40 && !(decoding && decoding->if_contains("seen_ms")); ++tries) {
        auto armed = call(driver, watch_command(0, via), seconds(10));
        first = co_await std::move(armed);
        if (!first)
            break;
        marker.update(picture);
        auto warm = call(driver, {{"cmd", "colour_seen"}, {"timeout_ms", 500}}, seconds(10));
        decoding = co_await std::move(warm);
    }
    const bool shown = first && decoding && decoding->if_contains("seen_ms");
    co_return shown;
}

// How a session's start went, once it opened.
struct SessionStart {
    base::Status pipeline;    // the probed pipeline streams
    bool first_shown = false; // and the client showed the marker's first colour
};

// Shows the marker's first colour (`first`), opens `c`'s session and streams the screen
// through `probe`; once it streams, reads the client's clock against the host's into `clock`
// and waits for the first colour (seen `via`). An error only when the session did not open:
// there is none to end.
template <class Marker>
base::Task<base::Result<SessionStart>>
start_probed_session(Client& c, Driver& driver, std::shared_ptr<Probe> probe, GlassFigures& clock,
                     Marker& marker, const std::vector<std::uint8_t>& first, const char* via) {
    marker.update(first);
    auto opened = open_session(c);
    TARNO_CO_CHECK(co_await std::move(opened));
    SessionStart start;
    auto piped = start_pipeline(c, std::move(probe));
    start.pipeline = co_await std::move(piped);
    if (start.pipeline) {
        auto compared = compare_clocks(driver, clock);
        co_await std::move(compared);
        auto decoding = shows_first_colour(driver, marker, first, via);
        start.first_shown = co_await std::move(decoding);
    }
    co_return start;
}

// One session: the marker (at the screen's centre) changes colour `changes` times.
template <class Marker>
base::Task<base::Status> measure_glass_session(
    Driver& driver, Marker* marker, const std::vector<std::vector<std::uint8_t>>* pictures,
    int changes, const char* via, Pacing pacing, int session, GlassFigures& figures, Sight sight) {
    Client c(&driver);
    auto probe = std::make_shared<Probe>();
    auto starting = start_probed_session(c, driver, probe, figures, *marker, (*pictures)[0], via);
    TARNO_CO_TRY(auto start, co_await std::move(starting));
    if (!start.pipeline) {
        auto ended = end_session(c);
        co_await std::move(ended);
        co_return std::move(start.pipeline).error();
    }

    std::mt19937 rng(7 + session);
    std::uniform_int_distribution<int> pause_ms(pacing.min_ms, pacing.max_ms);
    base::Status outcome;
    if (!start.first_shown) {
        outcome = base::Error("the client never showed the first colour");
    } else {
        for (int i = 1; i <= changes; ++i) {
            const std::size_t colour = static_cast<std::size_t>(i) % kColours.size();
            auto arm =
                call(driver, watch_command(colour, via, kStatsEveryMs, false, sight), seconds(10));
            auto ok = co_await std::move(arm);
            if (!ok) {
                ++figures.missed;
                continue;
            }
            probe->await_colour(kColours[colour], sight.tolerance);
            const int requests_before = probe->keyframe_requests();
            marker->update((*pictures)[colour]);
            const double host = wall_ms();
            const auto next_due = std::chrono::steady_clock::now() + milliseconds(pause_ms(rng));
            auto wait = call(driver, {{"cmd", "colour_seen"}, {"timeout_ms", 5000}}, seconds(10));
            auto seen = co_await std::move(wait);
            const auto [captured, written] = probe->times();
            if (!seen) {
                ++figures.missed;
            } else {
                const auto* rows = seen->if_contains("stats");
                figures.changes.push_back(
                    {host,
                     captured,
                     written,
                     probe->written_bytes(),
                     number_of(*seen, "received_ms") - figures.clock_offset_ms,
                     number_of(*seen, "presented_ms") - figures.clock_offset_ms,
                     number_of(*seen, "seen_ms") - figures.clock_offset_ms,
                     number_of(*seen, "unexamined") == 0,
                     session,
                     probe->keyframe_requests() - requests_before,
                     rows && rows->is_array()
                         ? receiver_view(rows->as_array(), host + figures.clock_offset_ms)
                         : ReceiverView{},
                     seen->if_contains("worst")
                         ? static_cast<int>(number_of(*seen, "worst"))
                         : colour_error(seen->if_contains("rgb"), kColours[colour]),
                     colours_shown(*seen, host, figures.clock_offset_ms),
                     number_of(*seen, "polled_ms") - figures.clock_offset_ms,
                     std::nullopt,
                     {}});
                auto& ch = figures.changes.back();
                ch.receiver.decoded_by_ms -= figures.clock_offset_ms;
                ch.sample = probe->change_sample();
                ch.around = probe->samples_between(host - 1000, ch.seen_ms);
            }
            driver.seen.clear();
            if (pacing.from_change)
                co_await base::sleep(std::chrono::duration_cast<milliseconds>(
                    std::max(next_due - std::chrono::steady_clock::now(),
                             std::chrono::steady_clock::duration::zero())));
            else
                co_await base::sleep(milliseconds(pause_ms(rng)));
        }
    }
    auto counted = count_repairs(driver, c, *probe, figures.repairs);
    co_await std::move(counted);
    auto ended = end_session(c);
    co_await std::move(ended);
    co_return outcome;
}

// `sessions` sessions one after the other against one client: the figure must hold from
// session to session, as each starts its own capture, encoder and track.
template <class Marker>
base::Task<base::Result<GlassFigures>>
measure_glass(Marker* marker, const std::vector<std::vector<std::uint8_t>>* pictures, int sessions,
              int changes, const char* via, Pacing pacing, Sight sight = {}) {
    Driver driver(g_client_path.netns);
    TARNO_CO_CHECK(co_await started(driver));
    GlassFigures figures;
    for (int s = 0; s < sessions; ++s) {
        auto one = measure_glass_session(driver, marker, pictures, changes, via, pacing, s, figures,
                                         sight);
        TARNO_CO_CHECK(co_await std::move(one));
    }
    co_return figures;
}

// "a / b / c" of times after `from`, "-" for what is unknown.
std::string after(double from, std::initializer_list<double> times) {
    std::string out;
    for (double t : times)
        out += (out.empty() ? "" : " / ") +
               (std::isnan(t) ? std::string("-") : fmt::format("{:.0f}", t - from));
    return out;
}

// One change's whole road, with the samples written around it.
void print_change(const Change& c, std::size_t nth) {
    const ReceiverView& r = c.receiver;
    const SampleRecord s = c.sample.value_or(SampleRecord{});
    std::printf("  %6.0f: %s (session %d, change %zu; %.0f bytes%s, estimate %.0f kbit/s, queue "
                "%.0f ms); jitter buffer %.1f (target %.1f), %.0f decoded %.0f dropped, "
                "inter-frame %.0f, freezes %.0f, nack %.0f, pli %.0f, fir %.0f; host got %d "
                "key-frame requests\n",
                c.seen_ms - c.host_ms,
                after(c.host_ms, {c.captured_ms, s.encode_from_ms, c.written_ms, s.left_ms,
                                  c.received_ms, r.decoded_by_ms, c.presented_ms, c.seen_ms})
                    .c_str(),
                c.session + 1, nth, c.bytes, s.idr ? ", IDR" : "", s.estimate_kbit, s.queued_ms,
                r.jitter_buffer_ms, r.target_delay_ms, r.frames_decoded, r.frames_dropped,
                r.inter_frame_ms, r.freezes, r.nacks, r.plis, r.firs, c.keyframe_requests);
    if (!c.around.empty()) {
        std::string samples;
        for (auto& a : c.around)
            samples += fmt::format(
                "{}{} {:.0f}B{} enc {:.0f}-{:.0f} left {}", samples.empty() ? "" : "; ",
                c.sample && a.written_ms == c.sample->written_ms ? "*" : "", a.bytes,
                a.idr ? " IDR" : "", a.encode_from_ms - c.host_ms, a.written_ms - c.host_ms,
                std::isnan(a.left_ms) ? std::string("-")
                                      : fmt::format("{:.0f}", a.left_ms - c.host_ms));
        std::printf("          samples written from 1 s before (ms after the change, * the "
                    "change's): %s\n",
                    samples.c_str());
    }
    if (!c.shown.empty())
        std::printf("          shown before (ms after the change: colour): %s\n", c.shown.c_str());
    if (!std::isnan(c.polled_ms) && c.polled_ms < c.seen_ms - 20)
        std::printf("          on show %.0f ms after the change without a frame callback of "
                    "its own%s\n",
                    c.polled_ms - c.host_ms, c.exact ? "" : " (frames went by unexamined)");
}

// The slowest changes of a case, each with its whole road: at least `count`, and every one
// over 100 ms; every change when `all`.
void print_slowest(const char* name, const std::vector<Change>& changes, std::size_t count,
                   bool all = false) {
    count = std::max<std::size_t>(
        count, static_cast<std::size_t>(std::count_if(changes.begin(), changes.end(), [](auto& c) {
            return c.seen_ms - c.host_ms > 100;
        })));
    std::vector<const Change*> order;
    for (auto& c : changes)
        order.push_back(&c);
    std::sort(order.begin(), order.end(), [](const Change* a, const Change* b) {
        return a->seen_ms - a->host_ms > b->seen_ms - b->host_ms;
    });
    std::vector<double> errors;
    for (auto& c : changes)
        if (c.error >= 0)
            errors.push_back(c.error);
    auto nth = [&](const Change& c) {
        return static_cast<std::size_t>(std::count_if(
                   &changes.front(), &c, [&](const Change& e) { return e.session == c.session; })) +
               1;
    };
    std::printf("%s: matched colour's largest channel difference (tolerance %d): median %.0f, p99 "
                "%.0f, max %.0f\n",
                name, kTolerance, median(errors), percentile(errors, 99), highest(errors));
    const char* road = "ms after the change: captured / encode began / encoded / left the send "
                       "queue / received / decoded by / presented / seen; receiver over the wait";
    std::printf("%s: slowest %zu of %zu changes (%s)\n", name, std::min(count, order.size()),
                order.size(), road);
    for (std::size_t i = 0; i < order.size() && i < count; ++i)
        print_change(*order[i], nth(*order[i]));
    if (all) {
        std::printf("%s: every change in order (%s)\n", name, road);
        for (auto& c : changes)
            print_change(c, nth(c));
    }
}

enum Workload : int {
    kRegion = 0,       // a 320x180 region after a pause
    kWhole = 1,        // the whole screen after a pause
    kTyping = 2,       // a small region, 8 changes a second
    kScrolling = 3,    // the region after a pause while another one scrolls every frame
    kWholeFlowing = 4, // the whole screen after a pause while a 16x16 corner changes every frame
    kRoot = 5,         // the root window's colour after a pause, no window over it
};

// A case's figures as counters: glass to glass and each stage on the way (medians, p95, p99),
// per session too, the samples that carried the changes and what the network cost.
void report_glass(benchmark::State& state, const GlassFigures& f, int sessions, Size marker_size) {
    std::vector<double> total, to_captured, to_encode, to_written, to_left, to_received,
        to_presented, bytes, encode_ms, waited_ms;
    std::vector<std::vector<double>> per_session(static_cast<std::size_t>(sessions));
    int inexact = 0, received_before_change = 0, idr = 0;
    auto push = [](std::vector<double>& v, double t, double from) {
        if (!std::isnan(t))
            v.push_back(t - from);
    };
    for (auto& ch : f.changes) {
        inexact += ch.exact ? 0 : 1;
        per_session[static_cast<std::size_t>(ch.session)].push_back(ch.seen_ms - ch.host_ms);
        push(to_captured, ch.captured_ms, ch.host_ms);
        if (!std::isnan(ch.written_ms))
            bytes.push_back(ch.bytes);
        push(to_written, ch.written_ms, ch.host_ms);
        if (ch.sample) {
            push(to_encode, ch.sample->encode_from_ms, ch.host_ms);
            push(to_left, ch.sample->left_ms, ch.host_ms);
            push(encode_ms, ch.sample->written_ms, ch.sample->encode_from_ms);
            push(waited_ms, ch.sample->left_ms, ch.sample->written_ms);
            idr += ch.sample->idr ? 1 : 0;
        }
        total.push_back(ch.seen_ms - ch.host_ms);
        to_presented.push_back(ch.presented_ms - ch.host_ms);
        if (!std::isnan(ch.received_ms)) {
            to_received.push_back(ch.received_ms - ch.host_ms);
            received_before_change += ch.received_ms < ch.host_ms ? 1 : 0;
        }
    }
    auto figures = [&](const char* name, const std::vector<double>& v) {
        state.counters[std::string(name) + "median_ms"] = median(v);
        state.counters[std::string(name) + "p95_ms"] = percentile(v, 95);
        state.counters[std::string(name) + "p99_ms"] = percentile(v, 99);
    };
    figures("", total);
    figures("to_captured_", to_captured);
    figures("to_encode_", to_encode);
    figures("to_written_", to_written);
    figures("to_left_", to_left);
    figures("to_received_", to_received);
    figures("to_presented_", to_presented);
    figures("encode_", encode_ms);
    figures("send_queue_", waited_ms);
    state.counters["min_ms"] = lowest(total);
    state.counters["max_ms"] = highest(total);
    state.counters["sample_bytes_median"] = median(bytes);
    state.counters["sample_bytes_max"] = highest(bytes);
    state.counters["idr_changes"] = idr;
    state.counters["received_before_change"] = received_before_change;
    state.counters["clock_offset_ms"] = f.clock_offset_ms;
    state.counters["clock_bound_ms"] = f.clock_bound_ms;
    state.counters["changes"] = static_cast<double>(total.size());
    state.counters["missed"] = f.missed;
    state.counters["inexact"] = inexact;
    state.counters["sessions"] = sessions;
    for (std::size_t s = 0; s < per_session.size(); ++s) {
        const auto n = std::to_string(s + 1);
        state.counters["session" + n + "_median_ms"] = median(per_session[s]);
        state.counters["session" + n + "_p99_ms"] = percentile(per_session[s], 99);
        state.counters["session" + n + "_max_ms"] = highest(per_session[s]);
        if (!per_session[s].empty())
            state.counters["session" + n + "_first_ms"] = per_session[s].front();
    }
    state.counters["width"] = marker_size.width;
    state.counters["height"] = marker_size.height;
    const Repairs& r = f.repairs;
    state.counters["packets_lost"] = r.packets_lost;
    state.counters["nacks"] = r.nacks;
    state.counters["plis"] = r.plis;
    state.counters["firs"] = r.firs;
    state.counters["retransmitted_received"] = r.retransmitted_received;
    state.counters["rtx_requests"] = r.rtx_requests;
    state.counters["rtx_packets"] = r.rtx_packets;
    state.counters["tail_resends"] = r.tail_resends;
    state.counters["keyframe_requests"] = r.keyframe_requests;
}

void BM_GlassToGlass(benchmark::State& state) {
    // Each session's; 80 in one session where a case asks for one.
    const int changes = state.range(2) == 1 && state.range(1) == 0 ? 80 : 20;
    auto screen = screen_size();
    if (!screen) {
        state.SkipWithError("no X screen (DISPLAY)");
        return;
    }
    const auto workload = static_cast<Workload>(state.range(0));
    const char* via = state.range(1) != 0 ? "canvas" : "frame";
    const auto sessions = static_cast<int>(state.range(2));
    const auto loss_percent = static_cast<int>(state.range(3));
    const bool whole = workload == kWhole || workload == kWholeFlowing || workload == kRoot;
    const Size marker_size = whole ? *screen : workload == kTyping ? Size{24, 32} : Size{320, 180};
    // A change of the whole screen is seen once all of it shows, as a person sees it.
    const Sight sight{kTolerance, whole};
    const Pacing pacing = workload == kTyping ? Pacing{125, 125, true} : Pacing{250, 500, false};
    const auto left = static_cast<std::int16_t>((screen->width - marker_size.width) / 2);
    const auto top = static_cast<std::int16_t>((screen->height - marker_size.height) / 2);
    std::vector<std::vector<std::uint8_t>> pictures;
    for (auto& c : kColours)
        pictures.push_back(solid(marker_size, c));
    // The root case has no window over the screen.
    std::optional<x11::ScreenPicture> shown, marker;
    std::optional<RootColour> root;
    if (workload == kRoot) {
        root.emplace();
    } else {
        shown.emplace(desktop(*screen, 0), screen->width, screen->height);
        marker.emplace(pictures[0], marker_size.width, marker_size.height, left, top);
    }
    // The frames carry the pointer: kept in a corner, away from the watched pixel.
    x11::TestPointer pointer(16, 255, 255, 255);
    pointer.move_to(0, 0);
    // Scrolling: the top third of the screen, clear of the marker, moves every frame.
    std::optional<Animator> scrolling;
    if (workload == kScrolling)
        scrolling.emplace(Size{screen->width, static_cast<std::uint16_t>(screen->height / 3)}, 0,
                          0);
    // Flowing: frames between the changes too, as a clock or the pointer makes them.
    if (workload == kWholeFlowing)
        scrolling.emplace(Size{16, 16}, static_cast<std::int16_t>(screen->width - 16),
                          static_cast<std::int16_t>(screen->height - 16));

    const PacketLoss loss(loss_percent);
    if (loss.failed(loss_percent)) {
        state.SkipWithError("iptables could not drop packets here");
        return;
    }

    for (auto _ : state) {
        auto done = root ? g_runtime->block_on(measure_glass(&*root, &pictures, sessions, changes,
                                                             via, pacing, sight))
                         : g_runtime->block_on(measure_glass(&*marker, &pictures, sessions, changes,
                                                             via, pacing, sight));
        if (!done || !done.value()) {
            state.SkipWithError(done ? done.value().error().full().c_str() : "task failed");
            return;
        }
        report_glass(state, *done.value(), sessions, marker_size);
        static constexpr const char* kNames[] = {"region",
                                                 "whole screen",
                                                 "typing",
                                                 "scrolling",
                                                 "whole screen, a corner changing every frame",
                                                 "root window's colour"};
        print_slowest((std::string(kNames[workload]) + (state.range(1) ? ", via canvas" : "") +
                       (loss_percent ? fmt::format(", {} % lost", loss_percent) : ""))
                          .c_str(),
                      done.value()->changes, 5);
    }
}
// Over five sessions each: a 320x180 region and the whole screen after a pause, typing and
// scrolling; the region read through a canvas in one; the region and the whole screen with 1 %
// of the datagrams lost; the whole screen over one session of 80 changes, and with frames
// flowing between the changes; the root window's colour over one session of 80; the whole
// screen read through a canvas, as a page without WebCodecs would read it.
BENCHMARK(BM_GlassToGlass)
    ->ArgNames({"workload", "canvas", "sessions", "loss"})
    ->Args({kRegion, 0, 5, 0})
    ->Args({kWhole, 0, 5, 0})
    ->Args({kTyping, 0, 5, 0})
    ->Args({kScrolling, 0, 5, 0})
    ->Args({kRegion, 1, 1, 0})
    ->Args({kRegion, 0, 5, 1})
    ->Args({kWhole, 0, 5, 1})
    ->Args({kWhole, 0, 1, 0})
    ->Args({kWholeFlowing, 0, 5, 0})
    ->Args({kRoot, 0, 1, 0})
    ->Args({kWhole, 1, 1, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- a page of text scrolling, behind a bottleneck ----

constexpr int kScrollSeconds = 10;
constexpr int kStillSeconds = 4; // after the scroll, before the picture is compared
constexpr int kScrollRuns = 5;
constexpr int kStepsPerSecond = 30; // one step every 33 ms
constexpr std::uint16_t kMarkerSide = 64;
constexpr milliseconds kReadEvery{100};
// Goals beside the figures (bench/run prints them too).
constexpr double kMinDecodedPerSecond = 10;
constexpr int kFirstSecondsUnbounded = 3; // the host may send above the link's rate this long

// A page of text `rows` tall at the screen's width, drawn once per size for the process.
base::Result<std::vector<std::uint8_t>>
text_page(std::uint16_t width, std::uint32_t rows,
          x11::TextLayout face = x11::TextLayout::document) {
    static std::mutex m;
    static std::map<std::tuple<std::uint16_t, std::uint32_t, x11::TextLayout>,
                    std::vector<std::uint8_t>>
        drawn;
    std::lock_guard lock(m);
    if (auto it = drawn.find({width, rows, face}); it != drawn.end())
        return it->second;
    TARNO_TRY(auto page, x11::render_text_page(width, rows, 1, face));
    return drawn.emplace(std::tuple(width, rows, face), std::move(page)).first->second;
}

// What the host says of its sending at one moment: the bytes written to the track (the
// encoder's output), and the track's own figures: its estimate of the link, the encoder's
// target, what left its send queue (retransmissions too, with packet headers) and what the
// receiver reported getting.
struct HostReading {
    double bytes_written = 0;
    double sent_bytes = 0;
    double rtx_bytes = 0;
    double estimate_bps = NAN;
    double encoder_bps = NAN;
    double acked_bps = NAN;
};

HostReading read_host(const Probe& probe, const H264Track& track) {
    const auto link = track.link_figures();
    return {static_cast<double>(probe.bytes_total()),
            static_cast<double>(link.sent_bytes),
            static_cast<double>(link.rtx_bytes),
            static_cast<double>(link.estimate_bps),
            link.encoder_target_bps ? static_cast<double>(link.encoder_target_bps) : NAN,
            static_cast<double>(link.acked_bps)};
}

// One second of a run, from the client's counters (getStats) and the host's readings.
struct ScrollSecond {
    double decoded = 0, lost = 0, received = 0, nacks = 0, plis = 0, firs = 0;
    double received_kbit = 0; // what the client's transport received
    double rtt_max_ms = NAN;  // the ICE pair's round trip, the highest reading in the second
    double host_kbit = 0;     // what the host wrote to the track
    double sent_kbit = 0;     // what left the host's send queue, retransmissions included
    double rtx_kbit = 0;      // of it, retransmissions
    double estimate_kbit = NAN, encoder_kbit = NAN, acked_kbit = NAN; // at the second's end
};

struct ScrollRun {
    std::vector<ScrollSecond> seconds; // the scroll's, then the still ones after it
    std::vector<double> glass_ms;      // the marker's changes during the scroll, change -> seen
    int glass_missed = 0;              // changes the client never showed before the run's end
    bench::Psnr after;                 // kStillSeconds after the scroll
    std::vector<double> rtt_ms;        // every reading during the scroll
    double frame_width = NAN, frame_height = NAN;
    bool first_picture = true; // the client showed the still page before the scroll began
};

// The page's counter rows as (host time, value) readings of `key`.
std::vector<std::pair<double, double>> readings(const json::array& rows, const char* key,
                                                double clock_offset) {
    std::vector<std::pair<double, double>> out;
    for (auto& r : rows)
        if (r.is_object()) {
            const double v = number_of(r.as_object(), key);
            if (!std::isnan(v))
                out.emplace_back(number_of(r.as_object(), "t") - clock_offset, v);
        }
    return out;
}

std::vector<ScrollSecond> per_second(const json::array& rows, double clock_offset,
                                     const std::vector<bench::Sampler<HostReading>::Row>& host,
                                     double start_ms, int count) {
    auto series = [&](const char* key) { return readings(rows, key, clock_offset); };
    const auto decoded = series("framesDecoded"), lost = series("packetsLost"),
               received = series("packetsReceived"), nacks = series("nackCount"),
               plis = series("pliCount"), firs = series("firCount"),
               bytes = series("transportBytesReceived"), rtt = series("rtt_ms");
    std::vector<std::pair<double, double>> written, sent, rtx;
    for (auto& h : host) {
        written.emplace_back(h.t_ms, h.value.bytes_written);
        sent.emplace_back(h.t_ms, h.value.sent_bytes);
        rtx.emplace_back(h.t_ms, h.value.rtx_bytes);
    }
    // The last reading at or before `t`.
    auto at = [&](double t, double HostReading::*field) {
        double v = NAN;
        for (auto& h : host)
            if (h.t_ms <= t)
                v = h.value.*field;
        return v;
    };
    std::vector<ScrollSecond> out;
    for (int k = 0; k < count; ++k) {
        const double a = start_ms + k * 1000.0, b = a + 1000.0;
        auto delta = [&](const auto& s) {
            return bench::counter_at(s, b) - bench::counter_at(s, a);
        };
        ScrollSecond sec;
        sec.decoded = delta(decoded);
        sec.lost = delta(lost);
        sec.received = delta(received);
        sec.nacks = delta(nacks);
        sec.plis = delta(plis);
        sec.firs = delta(firs);
        sec.received_kbit = delta(bytes) * 8 / 1000;
        sec.host_kbit = delta(written) * 8 / 1000;
        sec.sent_kbit = delta(sent) * 8 / 1000;
        sec.rtx_kbit = delta(rtx) * 8 / 1000;
        sec.estimate_kbit = at(b, &HostReading::estimate_bps) / 1000;
        sec.encoder_kbit = at(b, &HostReading::encoder_bps) / 1000;
        sec.acked_kbit = at(b, &HostReading::acked_bps) / 1000;
        for (auto& [t, v] : rtt)
            if (t >= a && t < b)
                sec.rtt_max_ms = std::isnan(sec.rtt_max_ms) ? v : std::max(sec.rtt_max_ms, v);
        out.push_back(sec);
    }
    return out;
}

// The client's picture on show now, against the screen.
base::Task<base::Result<bench::Psnr>> client_against_screen(Driver& driver,
                                                            std::optional<json::object> planes) {
    if (!planes) {
        auto asked = call(driver, {{"cmd", "frame_planes"}}, seconds(30));
        planes = co_await std::move(asked);
        if (!planes)
            co_return base::Error("no picture from the client");
    }
    auto shown = bench::picture_from_base64(static_cast<std::size_t>(number_of(*planes, "width")),
                                            static_cast<std::size_t>(number_of(*planes, "height")),
                                            text_of(*planes, "y"), text_of(*planes, "u"),
                                            text_of(*planes, "v"));
    if (!shown)
        co_return std::move(shown).error().context("the client's picture");
    TARNO_CO_TRY(auto screen, bench::screen_picture());
    co_return bench::psnr(screen, *shown);
}

// A page of text on the X screen with the 64x64 marker at its centre in the first of kColours,
// and nothing else in the picture compared with the screen: the pointer is hidden.
struct TextScene {
    TextScene(std::vector<std::uint8_t> drawn, Size screen_size)
        : screen(screen_size), pictures(marker_pictures()),
          page(std::move(drawn), screen.width, screen.height),
          marker(pictures[0], kMarkerSide, kMarkerSide,
                 static_cast<std::int16_t>((screen.width - kMarkerSide) / 2),
                 static_cast<std::int16_t>((screen.height - kMarkerSide) / 2)) {}

    static std::vector<std::vector<std::uint8_t>> marker_pictures() {
        std::vector<std::vector<std::uint8_t>> out;
        for (auto& c : kColours)
            out.push_back(solid(Size{kMarkerSide, kMarkerSide}, c));
        return out;
    }

    Size screen;
    std::vector<std::vector<std::uint8_t>> pictures; // the marker in each of kColours
    x11::TestPointer pointer = x11::TestPointer::hidden();
    x11::ScrollingPage page;
    x11::ScreenPicture marker;
};

// The scene on the X screen, with a page `rows(screen)` tall; none when the benchmark was
// skipped, with the reason.
template <class Rows>
std::unique_ptr<TextScene> text_scene(benchmark::State& state, Rows&& rows,
                                      x11::TextLayout face = x11::TextLayout::document) {
    auto screen = screen_size();
    if (!screen) {
        state.SkipWithError("no X screen (DISPLAY)");
        return nullptr;
    }
    auto drawn = text_page(screen->width, rows(*screen), face);
    if (!drawn) {
        state.SkipWithError(drawn.error().full().c_str());
        return nullptr;
    }
    return std::make_unique<TextScene>(std::move(*drawn), *screen);
}

// `count` runs of `one(driver, run)`, on one started client page.
template <class Run, class One>
base::Task<base::Result<std::vector<Run>>> runs_on_one_driver(int count, One one) {
    Driver driver(g_client_path.netns);
    TARNO_CO_CHECK(co_await started(driver));
    std::vector<Run> runs;
    for (int r = 0; r < count; ++r) {
        auto next = one(driver, r);
        TARNO_CO_TRY(auto run, co_await std::move(next));
        runs.push_back(std::move(run));
    }
    co_return runs;
}

// One run: a session, the page scrolling `step` rows a frame for kScrollSeconds while the
// marker changes colour after each sight of the last (glass to glass), then kStillSeconds of
// a still page, and the client's picture against the screen.
base::Task<base::Result<ScrollRun>> measure_scroll_run(Driver& driver, TextScene* scene, int step,
                                                       int run) {
    x11::ScrollingPage* page = &scene->page;
    x11::ScreenPicture* marker = &scene->marker;
    const auto* pictures = &scene->pictures;
    page->show(0);
    Client c(&driver);
    auto probe = std::make_shared<Probe>();
    GlassFigures clock;
    auto starting = start_probed_session(c, driver, probe, clock, *marker, (*pictures)[0], "frame");
    TARNO_CO_TRY(auto start, co_await std::move(starting));
    base::Status outcome = std::move(start.pipeline);
    ScrollRun figures;
    // Behind a bottleneck the first picture may never come through: the scroll is measured all
    // the same.
    if (outcome)
        figures.first_picture = start.first_shown;
    if (outcome) {
        auto logging =
            call(driver, {{"cmd", "stats_log"}, {"every_ms", kReadEvery.count()}}, seconds(10));
        if (!co_await std::move(logging))
            outcome = base::Error("the client's stats log did not start");
    }
    if (outcome) {
        auto track = c.session().video_track();
        bench::Sampler<HostReading> host(kReadEvery,
                                         [probe, track] { return read_host(*probe, *track); });
        const double start = wall_ms();
        const double scroll_end = start + kScrollSeconds * 1000.0;
        const double run_end = scroll_end + kStillSeconds * 1000.0;
        page->scroll(step, kScrollSeconds * kStepsPerSecond);
        std::mt19937 rng(11 + run);
        std::uniform_int_distribution<int> pause_ms(250, 500);
        for (int i = 1; wall_ms() < scroll_end; ++i) {
            const std::size_t colour = static_cast<std::size_t>(i) % kColours.size();
            auto arm = call(driver, watch_command(colour, "frame", 0), seconds(10));
            if (!co_await std::move(arm)) {
                ++figures.glass_missed;
                continue;
            }
            probe->await_colour(kColours[colour], kTolerance);
            marker->update((*pictures)[colour]);
            const double host_ms = wall_ms();
            // Seen at the latest by the run's end, or never.
            const auto wait_ms = static_cast<int>(std::max(1000.0, run_end - host_ms));
            auto wait = call(driver, {{"cmd", "colour_seen"}, {"timeout_ms", wait_ms}},
                             seconds(wait_ms / 1000 + 10));
            if (auto seen = co_await std::move(wait))
                figures.glass_ms.push_back(number_of(*seen, "seen_ms") - clock.clock_offset_ms -
                                           host_ms);
            else
                ++figures.glass_missed;
            driver.seen.clear();
            const double pause = std::min<double>(pause_ms(rng), scroll_end - wall_ms());
            if (pause > 0)
                co_await base::sleep(milliseconds(static_cast<int>(pause)));
        }
        page->wait();
        if (const double left = run_end - wall_ms(); left > 0)
            co_await base::sleep(milliseconds(static_cast<int>(left)));
        auto compared = client_against_screen(driver, std::nullopt);
        if (auto p = co_await std::move(compared))
            figures.after = *p;
        else
            std::fprintf(stderr, "picture against the screen: %s\n", p.error().full().c_str());
        auto taken = call(driver, {{"cmd", "stats_log_take"}}, seconds(30));
        auto log = co_await std::move(taken);
        const auto host_rows = host.take();
        if (!log || !log->at("rows").is_array()) {
            outcome = base::Error("no stats log from the client");
        } else {
            const auto& rows = log->at("rows").as_array();
            figures.seconds = per_second(rows, clock.clock_offset_ms, host_rows, start,
                                         kScrollSeconds + kStillSeconds);
            for (auto& [t, v] : readings(rows, "rtt_ms", clock.clock_offset_ms))
                if (t >= start && t < scroll_end)
                    figures.rtt_ms.push_back(v);
            if (!rows.empty() && rows.back().is_object()) {
                figures.frame_width = number_of(rows.back().as_object(), "frameWidth");
                figures.frame_height = number_of(rows.back().as_object(), "frameHeight");
            }
        }
    }
    auto ended = end_session(c);
    co_await std::move(ended);
    if (!outcome)
        co_return std::move(outcome).error();
    co_return figures;
}

// One line of a run's seconds: the scroll's, a bar, then the still ones.
template <class F> std::string seconds_line(const ScrollRun& run, F&& value) {
    std::string out;
    for (std::size_t k = 0; k < run.seconds.size(); ++k)
        out += (k == kScrollSeconds ? " |" : "") + fmt::format(" {:>5}", value(run.seconds[k]));
    return out;
}

void print_scroll_run(const std::string& name, const ScrollRun& run, int index) {
    std::printf("%s, run %d of %d (seconds 1-%d of the scroll | %d still after it)%s:\n",
                name.c_str(), index + 1, kScrollRuns, kScrollSeconds, kStillSeconds,
                run.first_picture ? "" : "; no picture reached the client in 20 s before it");
    auto whole = [](double v) {
        return std::isnan(v) ? std::string("-") : fmt::format("{:.0f}", v);
    };
    static constexpr std::pair<const char*, double ScrollSecond::*> kRows[] = {
        {"frames decoded", &ScrollSecond::decoded},
        {"packets lost", &ScrollSecond::lost},
        {"NACKs", &ScrollSecond::nacks},
        {"PLIs", &ScrollSecond::plis},
        {"received kbit/s", &ScrollSecond::received_kbit},
        {"host wrote kbit/s", &ScrollSecond::host_kbit},
        {"host sent kbit/s", &ScrollSecond::sent_kbit},
        {"of it RTX kbit/s", &ScrollSecond::rtx_kbit},
        {"estimate kbit/s", &ScrollSecond::estimate_kbit},
        {"encoder kbit/s", &ScrollSecond::encoder_kbit},
        {"acked kbit/s", &ScrollSecond::acked_kbit},
        {"ICE RTT max ms", &ScrollSecond::rtt_max_ms}};
    for (const auto& [label, field] : kRows)
        std::printf("  %-17s%s\n", label,
                    seconds_line(run, [&](auto& s) { return whole(s.*field); }).c_str());
    std::printf("  glass-to-glass during the scroll: median %.0f ms, p95 %.0f, max %.0f over %zu "
                "changes, %d never shown\n",
                median(run.glass_ms), percentile(run.glass_ms, 95), highest(run.glass_ms),
                run.glass_ms.size(), run.glass_missed);
    std::printf("  picture %d s after the scroll (%.0fx%.0f): PSNR Y %.1f dB, all planes %.1f dB\n",
                kStillSeconds, run.frame_width, run.frame_height, run.after.y, run.after.all);
}

// The page scrolls `step` px a frame behind `kbit` kbit/s with a queue of `queue_ms` (no
// bottleneck with 0), while a 64x64 marker at the centre changes colour; five sessions.
void BM_ScrollingPage(benchmark::State& state) {
    const auto step = static_cast<int>(state.range(0));
    const auto kbit = static_cast<int>(state.range(1));
    const auto queue_ms = static_cast<int>(state.range(2));
    auto scene = text_scene(state, [&](const Size& screen) {
        return screen.height + static_cast<std::uint32_t>(step) * kScrollSeconds * kStepsPerSecond;
    });
    if (!scene)
        return;
    const Bottleneck link(kbit, queue_ms);
    if (!link.failed().empty()) {
        state.SkipWithError(link.failed().c_str());
        return;
    }
    const std::string name =
        kbit > 0 ? fmt::format("scrolling {} px, {} kbit/s, {} ms queue", step, kbit, queue_ms)
                 : fmt::format("scrolling {} px, no bottleneck", step);

    for (auto _ : state) {
        auto done =
            g_runtime->block_on(runs_on_one_driver<ScrollRun>(kScrollRuns, [&](Driver& d, int r) {
                return measure_scroll_run(d, scene.get(), step, r);
            }));
        if (!done || !done.value()) {
            state.SkipWithError(done ? done.value().error().full().c_str() : "task failed");
            return;
        }
        const auto& runs = *done.value();
        std::vector<double> decoded, received_kbit, host_kbit, host_after, sent_after, glass, rtt,
            psnr_y, psnr_all;
        double lost = 0, received = 0, nacks = 0, plis = 0, below_goal = 0;
        int missed = 0, without_first_picture = 0, without_last_picture = 0;
        for (std::size_t r = 0; r < runs.size(); ++r) {
            const auto& run = runs[r];
            print_scroll_run(name, run, static_cast<int>(r));
            for (int k = 0; k < kScrollSeconds && k < static_cast<int>(run.seconds.size()); ++k) {
                const auto& s = run.seconds[static_cast<std::size_t>(k)];
                decoded.push_back(s.decoded);
                below_goal += s.decoded < kMinDecodedPerSecond ? 1 : 0;
                received_kbit.push_back(s.received_kbit);
                host_kbit.push_back(s.host_kbit);
                if (k >= kFirstSecondsUnbounded) {
                    host_after.push_back(s.host_kbit);
                    sent_after.push_back(s.sent_kbit);
                }
                lost += s.lost;
                received += s.received;
                nacks += s.nacks;
                plis += s.plis;
            }
            glass.insert(glass.end(), run.glass_ms.begin(), run.glass_ms.end());
            missed += run.glass_missed;
            without_first_picture += run.first_picture ? 0 : 1;
            rtt.insert(rtt.end(), run.rtt_ms.begin(), run.rtt_ms.end());
            // A client that has no picture to show has none to compare.
            if (std::isnan(run.after.all)) {
                ++without_last_picture;
            } else {
                psnr_y.push_back(run.after.y);
                psnr_all.push_back(run.after.all);
            }
        }
        state.counters["step_px"] = step;
        state.counters["link_kbit"] = kbit;
        state.counters["queue_ms"] = queue_ms;
        state.counters["runs"] = static_cast<double>(runs.size());
        state.counters["decoded_min_per_s"] = lowest(decoded);
        state.counters["decoded_median_per_s"] = median(decoded);
        state.counters["seconds_below_goal"] = below_goal;
        state.counters["scroll_seconds"] = static_cast<double>(decoded.size());
        state.counters["lost_pct"] = lost + received > 0 ? lost * 100 / (lost + received) : NAN;
        state.counters["packets_lost"] = lost;
        state.counters["nacks"] = nacks;
        state.counters["plis"] = plis;
        state.counters["received_kbit_median"] = median(received_kbit);
        state.counters["host_kbit_median"] = median(host_kbit);
        state.counters["host_kbit_max"] = highest(host_kbit);
        state.counters["host_kbit_max_after_3s"] = highest(host_after);
        state.counters["sent_kbit_max_after_3s"] = highest(sent_after);
        state.counters["glass_median_ms"] = median(glass);
        state.counters["glass_p95_ms"] = percentile(glass, 95);
        state.counters["glass_changes"] = static_cast<double>(glass.size());
        state.counters["glass_missed"] = missed;
        state.counters["rtt_median_ms"] = median(rtt);
        state.counters["rtt_max_ms"] = highest(rtt);
        state.counters["psnr_y_min"] = lowest(psnr_y);
        state.counters["psnr_y_median"] = median(psnr_y);
        state.counters["psnr_all_min"] = lowest(psnr_all);
        state.counters["psnr_all_median"] = median(psnr_all);
        state.counters["runs_without_picture_after"] = without_last_picture;
        state.counters["runs_without_first_picture"] = without_first_picture;
        state.counters["late_steps"] = scene->page.late_steps();
    }
}
// 8 px a frame behind 2 Mbit/s and 40 px behind 5 Mbit/s, each with a 100 ms and a 1 s queue,
// and both without a bottleneck.
BENCHMARK(BM_ScrollingPage)
    ->ArgNames({"step", "kbit", "queue_ms"})
    ->Args({8, 2000, 100})
    ->Args({8, 2000, 1000})
    ->Args({40, 5000, 100})
    ->Args({40, 5000, 1000})
    ->Args({8, 0, 0})
    ->Args({40, 0, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- a page switch: the whole screen becomes another page of text ----

constexpr int kPageSessions = 3;
constexpr int kPageSwitches = 15; // each session's: 45 in all

// The whole screen as pages of text, one for each of kColours (a part of one long page each,
// so that no two are alike), with the 64x64 marker at the centre in that colour.
base::Result<std::vector<std::vector<std::uint8_t>>> text_pages(Size screen) {
    TARNO_TRY(auto text, text_page(screen.width, std::uint32_t{screen.height} * kColours.size()));
    const std::size_t row = std::size_t{screen.width} * 4;
    const std::size_t page_bytes = row * screen.height;
    const std::size_t left = (screen.width - kMarkerSide) / 2,
                      top = (screen.height - kMarkerSide) / 2;
    std::vector<std::vector<std::uint8_t>> pages;
    for (std::size_t i = 0; i < kColours.size(); ++i) {
        std::vector<std::uint8_t> page(text.begin() + static_cast<std::ptrdiff_t>(i * page_bytes),
                                       text.begin() +
                                           static_cast<std::ptrdiff_t>((i + 1) * page_bytes));
        const auto& c = kColours[i];
        for (std::size_t y = top; y < top + kMarkerSide; ++y)
            for (std::size_t x = left; x < left + kMarkerSide; ++x) {
                std::uint8_t* p = page.data() + y * row + x * 4;
                p[0] = c[2];
                p[1] = c[1];
                p[2] = c[0];
                p[3] = 255;
            }
        pages.push_back(std::move(page));
    }
    return pages;
}

// The whole screen switches to another page of text (a window or tab brought to the front) 1-2 s
// after the last was seen, behind `kbit` kbit/s with a 100 ms queue (0: an open link); three
// sessions of 15 switches, on the screen there is (bench/run: 720p, then 1080p).
void BM_PageSwitch(benchmark::State& state) {
    const auto kbit = static_cast<int>(state.range(0));
    auto screen = screen_size();
    if (!screen) {
        state.SkipWithError("no X screen (DISPLAY)");
        return;
    }
    auto pages = text_pages(*screen);
    if (!pages) {
        state.SkipWithError(pages.error().full().c_str());
        return;
    }
    x11::ScreenPicture shown((*pages)[0], screen->width, screen->height);
    // The frames carry the pointer: kept in a corner, away from the marker.
    x11::TestPointer pointer(16, 255, 255, 255);
    pointer.move_to(0, 0);
    const Bottleneck link(kbit, 100);
    if (!link.failed().empty()) {
        state.SkipWithError(link.failed().c_str());
        return;
    }
    for (auto _ : state) {
        auto done = g_runtime->block_on(measure_glass(&shown, &*pages, kPageSessions, kPageSwitches,
                                                      "frame", Pacing{1000, 2000, false}));
        if (!done || !done.value()) {
            state.SkipWithError(done ? done.value().error().full().c_str() : "task failed");
            return;
        }
        report_glass(state, *done.value(), kPageSessions, *screen);
        state.counters["link_kbit"] = kbit;
        print_slowest(fmt::format("page switch {}x{}, {}", screen->width, screen->height,
                                  kbit > 0 ? fmt::format("{} kbit/s", kbit) : "open link")
                          .c_str(),
                      done.value()->changes, 5, true);
    }
}
BENCHMARK(BM_PageSwitch)
    ->ArgName("kbit")
    ->Arg(0)
    ->Arg(5000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- a delayed path: the client in a network namespace of its own ----

constexpr int kPathDelayMs = 25; // each way

// The client's network namespace behind `delay_ms` each way, for as long as this lives: a veth
// from this namespace into a bridge, a veth from the client's into another, a tap on each
// bridge, VDE's switch on one tap and its wirefilter between the switch and the other tap
// (the kernel here has no netem). With `kbit` > 0 a token bucket (100 ms queue) on the host's
// side too. Sets g_client_path, so that the clients started meanwhile run there.
class DelayedPath {
public:
    DelayedPath(int delay_ms, int kbit) {
        if (std::system("command -v vde_switch >/dev/null && command -v wirefilter >/dev/null && "
                        "command -v nsenter >/dev/null") != 0) {
            why_ = "vde_switch, wirefilter or nsenter is not installed (vde2, util-linux)";
            return;
        }
        // A process that holds the client's namespace: /proc/PID/ns/net names it.
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) {
            why_ = "no pipe";
            return;
        }
        holder_ = fork();
        if (holder_ == 0) {
            const char ok = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
            (void)!write(ready[1], &ok, 1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char ok = 0;
        (void)!read(ready[0], &ok, 1);
        close(ready[0]);
        if (holder_ < 0 || !ok) {
            why_ = "no network namespace for the client";
            return;
        }
        char dir[] = "/tmp/tarno-vde-XXXXXX";
        if (!mkdtemp(dir)) {
            why_ = "no directory for the switch";
            return;
        }
        dir_ = dir;
        netns_ = fmt::format("/proc/{}/ns/net", holder_);
        const std::string in_client = fmt::format("nsenter --net={} ", netns_);
        const std::string setup = fmt::format(
            "ip link add tpa type veth peer name tpa1 && ip link add tpb type veth peer name tpb1 "
            "&& "
            "ip link set tpb netns {pid} && ip link add bra type bridge && "
            "ip link add brb type bridge && ip tuntap add tapa mode tap && "
            "ip tuntap add tapb mode tap && ip link set tpa1 master bra && "
            "ip link set tapa master bra && ip link set tpb1 master brb && "
            "ip link set tapb master brb && "
            "for l in tpa tpa1 tpb1 bra brb tapa tapb; do ip link set $l up || exit 1; done && "
            "ip addr add 10.77.0.1/24 dev tpa && "
            "{c}ip addr add 10.77.0.2/24 dev tpb && {c}ip link set tpb up && {c}ip link set lo up "
            "&& "
            "vde_switch --daemon --hub --tap tapa --sock {dir}/switch --pidfile {dir}/switch.pid",
            fmt::arg("pid", holder_), fmt::arg("c", in_client), fmt::arg("dir", dir_));
        if (std::system((setup + " >/dev/null 2>&1").c_str()) != 0) {
            why_ = "the delayed path could not be set up (ip, tap, vde_switch)";
            return;
        }
        filter_ = fork();
        if (filter_ == 0) {
            setpgid(0, 0);
            const std::string run = fmt::format(
                "sleep infinity | exec wirefilter -v {}/switch:tap://tapb -d {} >/dev/null 2>&1",
                dir_, delay_ms);
            execl("/bin/sh", "sh", "-c", run.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (kbit > 0 &&
            std::system(fmt::format("tc qdisc add dev tpa root tbf rate {}kbit burst 32kb latency "
                                    "100ms",
                                    kbit)
                            .c_str()) != 0) {
            why_ = "tc could not add a tbf queue on the host's side";
            return;
        }
        // The path is there once a ping comes back across it.
        for (int i = 0; i < 50; ++i) {
            if (std::system("ping -c 1 -W 1 10.77.0.2 >/dev/null 2>&1") == 0) {
                g_client_path = {netns_, "10.77.0.1"};
                return;
            }
            std::this_thread::sleep_for(milliseconds(100));
        }
        why_ = "no ping across the delayed path";
    }
    ~DelayedPath() {
        g_client_path = {};
        if (filter_ > 0) {
            kill(-filter_, SIGTERM);
            waitpid(filter_, nullptr, 0);
        }
        if (!dir_.empty()) {
            (void)std::system(fmt::format("kill $(cat {}/switch.pid) 2>/dev/null", dir_).c_str());
            (void)std::system(
                "for l in tpa bra brb tapa tapb; do ip link del $l; done 2>/dev/null");
            std::filesystem::remove_all(dir_);
        }
        if (holder_ > 0) {
            kill(holder_, SIGKILL);
            waitpid(holder_, nullptr, 0);
        }
    }
    DelayedPath(const DelayedPath&) = delete;
    DelayedPath& operator=(const DelayedPath&) = delete;
    // Why the path is not there; empty when it is.
    const std::string& failed() const { return why_; }
    // The round trip a ping measured across it, in ms.
    static double ping_ms() {
        FILE* out = popen("ping -c 5 -i 0.2 -q 10.77.0.2 2>/dev/null | tail -1", "r");
        if (!out)
            return NAN;
        char line[256] = {};
        (void)!std::fgets(line, sizeof line, out);
        pclose(out);
        double lo = NAN, avg = NAN;
        return std::sscanf(line, "rtt min/avg/max/mdev = %lf/%lf", &lo, &avg) == 2 ? avg : NAN;
    }

private:
    pid_t holder_ = -1, filter_ = -1;
    std::string dir_, netns_, why_;
};

// `run` (a case of its own, with its arguments) with the client behind kPathDelayMs each way,
// and behind `kbit` kbit/s (0: none).
void BM_DelayedPath(benchmark::State& state, int kbit, void (*run)(benchmark::State&)) {
    const DelayedPath path(kPathDelayMs, kbit);
    if (!path.failed().empty()) {
        state.SkipWithError(path.failed().c_str());
        return;
    }
    const double rtt = DelayedPath::ping_ms();
    std::printf("delayed path: %d ms each way, ping round trip %.1f ms%s\n", kPathDelayMs, rtt,
                kbit > 0 ? fmt::format(", {} kbit/s on the host's side", kbit).c_str() : "");
    run(state);
    state.counters["delay_ms"] = kPathDelayMs;
    state.counters["ping_ms"] = rtt;
    state.counters["path_kbit"] = kbit;
}
// A region (three sessions), a page switch and the 40 px scroll behind 5 Mbit/s.
BENCHMARK_CAPTURE(BM_DelayedPath, region, 0, BM_GlassToGlass)
    ->Args({kRegion, 0, 3, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DelayedPath, page_switch, 0, BM_PageSwitch)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DelayedPath, scroll_5mbit, 5000, BM_ScrollingPage)
    ->Args({40, 0, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- sharpness of text on an open link ----

constexpr int kSharpnessRuns = 5;
constexpr seconds kSettle{2}; // after the first picture, before the page changes

struct SharpnessRun {
    bench::Psnr at_sight, after_1s, after_4s;
    double shown_ms = NAN;       // change -> the client showed the new page
    double bytes_to_sight = NAN; // from the change to the sample that showed it
    double bytes_4s = NAN;       // every sample written from the change to 4 s after it
};

// One session: a settled page, then a whole new page (a part of the text far from the last);
// the client's picture against the screen when it first shows the new page, 1 s and 4 s later.
base::Task<base::Result<SharpnessRun>> measure_sharpness_run(Driver& driver, TextScene* scene,
                                                             int run) {
    x11::ScrollingPage* page = &scene->page;
    x11::ScreenPicture* marker = &scene->marker;
    const auto* pictures = &scene->pictures;
    const std::uint32_t rows = scene->screen.height;
    page->show(static_cast<std::uint32_t>(2 * run) * rows);
    Client c(&driver);
    auto probe = std::make_shared<Probe>();
    GlassFigures clock;
    auto starting = start_probed_session(c, driver, probe, clock, *marker, (*pictures)[0], "frame");
    TARNO_CO_TRY(auto start, co_await std::move(starting));
    base::Status outcome = std::move(start.pipeline);
    SharpnessRun figures;
    if (outcome && !start.first_shown)
        outcome = base::Error("the client never showed the first colour");
    const std::size_t colour = 1 + static_cast<std::size_t>(run) % (kColours.size() - 1);
    std::optional<json::object> armed;
    if (outcome) {
        co_await base::sleep(kSettle);
        auto arm = call(driver, watch_command(colour, "frame", 0, true), seconds(10));
        if (armed = co_await std::move(arm); !armed)
            outcome = base::Error("no watch");
    }
    if (outcome) {
        probe->await_colour(kColours[colour], kTolerance);
        const double bytes_before = static_cast<double>(probe->bytes_total());
        // The page first: a frame with the marker's new colour has the new page too.
        page->show(static_cast<std::uint32_t>(2 * run + 1) * rows);
        marker->update((*pictures)[colour]);
        const double host_ms = wall_ms();
        auto wait = call(driver, {{"cmd", "colour_seen"}, {"timeout_ms", 10000}}, seconds(30));
        auto seen = co_await std::move(wait);
        if (!seen || !seen->if_contains("planes") || !seen->at("planes").is_object()) {
            outcome = base::Error("the client never showed the new page");
        } else {
            figures.shown_ms = number_of(*seen, "seen_ms") - clock.clock_offset_ms - host_ms;
            figures.bytes_to_sight = probe->written_total() - bytes_before;
            auto compared = client_against_screen(driver, seen->at("planes").as_object());
            if (auto p = co_await std::move(compared))
                figures.at_sight = *p;
            else
                outcome = std::move(p).error();
        }
        const std::array<std::pair<double, bench::Psnr*>, 2> later{
            {{1000.0, &figures.after_1s}, {4000.0, &figures.after_4s}}};
        for (const auto& [after, psnr] : later) {
            if (!outcome)
                break;
            if (const double left = host_ms + after - wall_ms(); left > 0)
                co_await base::sleep(milliseconds(static_cast<int>(left)));
            auto compared = client_against_screen(driver, std::nullopt);
            if (auto p = co_await std::move(compared))
                *psnr = *p;
            else
                outcome = std::move(p).error();
        }
        figures.bytes_4s = static_cast<double>(probe->bytes_total()) - bytes_before;
    }
    driver.seen.clear();
    auto ended = end_session(c);
    co_await std::move(ended);
    if (!outcome)
        co_return std::move(outcome).error();
    co_return figures;
}

// A page of text replaced by another on an open link, on the screen there is (bench/run: 720p,
// then 1080p); five sessions.
void BM_Sharpness(benchmark::State& state) {
    const auto face = state.range(0) != 0 ? x11::TextLayout::terminal : x11::TextLayout::document;
    auto scene = text_scene(
        state,
        [](const Size& screen) {
            return static_cast<std::uint32_t>(screen.height) * 2 * kSharpnessRuns;
        },
        face);
    if (!scene)
        return;
    const Size* screen = &scene->screen;
    for (auto _ : state) {
        auto done = g_runtime->block_on(
            runs_on_one_driver<SharpnessRun>(kSharpnessRuns, [&](Driver& d, int r) {
                return measure_sharpness_run(d, scene.get(), r);
            }));
        if (!done || !done.value()) {
            state.SkipWithError(done ? done.value().error().full().c_str() : "task failed");
            return;
        }
        const auto& runs = *done.value();
        std::vector<double> y0, y1, y4, a0, a1, a4, shown, first, total;
        for (std::size_t r = 0; r < runs.size(); ++r) {
            const auto& f = runs[r];
            std::printf("sharpness %ux%u, run %zu: shown %.0f ms after the change; PSNR Y / all "
                        "planes at sight %.1f / %.1f dB, 1 s %.1f / %.1f, 4 s %.1f / %.1f; sent "
                        "%.0f kB until it showed, %.0f kB in 4 s\n",
                        screen->width, screen->height, r + 1, f.shown_ms, f.at_sight.y,
                        f.at_sight.all, f.after_1s.y, f.after_1s.all, f.after_4s.y, f.after_4s.all,
                        f.bytes_to_sight / 1000, f.bytes_4s / 1000);
            y0.push_back(f.at_sight.y);
            y1.push_back(f.after_1s.y);
            y4.push_back(f.after_4s.y);
            a0.push_back(f.at_sight.all);
            a1.push_back(f.after_1s.all);
            a4.push_back(f.after_4s.all);
            shown.push_back(f.shown_ms);
            first.push_back(f.bytes_to_sight);
            total.push_back(f.bytes_4s);
        }
        state.counters["screen_width"] = screen->width;
        state.counters["screen_height"] = screen->height;
        state.counters["mono"] = static_cast<double>(state.range(0));
        state.counters["runs"] = static_cast<double>(runs.size());
        state.counters["psnr_y_sight_median"] = median(y0);
        state.counters["psnr_y_1s_median"] = median(y1);
        state.counters["psnr_y_4s_median"] = median(y4);
        state.counters["psnr_y_4s_min"] = lowest(y4);
        state.counters["psnr_all_sight_median"] = median(a0);
        state.counters["psnr_all_1s_median"] = median(a1);
        state.counters["psnr_all_4s_median"] = median(a4);
        state.counters["psnr_all_4s_min"] = lowest(a4);
        state.counters["shown_median_ms"] = median(shown);
        state.counters["bytes_to_sight_median"] = median(first);
        state.counters["bytes_4s_median"] = median(total);
    }
}
// A page of proportional text in three columns (a document), and of monospaced text (a terminal).
BENCHMARK(BM_Sharpness)
    ->ArgName("mono")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- sessions in parallel ----

struct ParallelFigures {
    std::vector<double> fps;
    double host_cpu = 0; // cores, over the window
    double window_s = 0;
    double frame_width = 0, frame_height = 0;
};

base::Task<base::Result<std::vector<double>>> decoded_frames(std::vector<Client>& clients) {
    std::vector<int> ids;
    for (auto& c : clients)
        ids.push_back(c.driver->command({{"cmd", "stats"}}));
    std::vector<double> decoded;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        auto reply = co_await clients[i].driver->expect_reply(ids[i], seconds(20));
        if (!reply || !reply->at("ok").as_bool())
            co_return base::Error("no stats from client " + std::to_string(i + 1));
        decoded.push_back(number_of(reply->at("result").as_object(), "framesDecoded"));
        clients[i].driver->seen.clear();
    }
    co_return decoded;
}

// `animator` may be null (a static screen).
base::Task<base::Result<ParallelFigures>>
measure_parallel(std::vector<std::unique_ptr<Driver>>* drivers, const Animator* animator,
                 seconds window) {
    for (auto& d : *drivers)
        TARNO_CO_CHECK(co_await started(*d));
    std::vector<Client> clients;
    for (auto& d : *drivers)
        clients.emplace_back(d.get());

    base::Status outcome;
    for (auto& c : clients) {
        auto opened = open_session(c);
        if (outcome = co_await std::move(opened); !outcome)
            break;
        auto piped = start_pipeline(c);
        if (outcome = co_await std::move(piped); !outcome)
            break;
    }

    ParallelFigures figures;
    // Every client decodes before the window opens, then the start-up settles.
    for (int i = 0; outcome && i < 80; ++i) {
        auto polled = decoded_frames(clients);
        auto counts = co_await std::move(polled);
        if (!counts) {
            outcome = std::move(counts).error();
            break;
        }
        if (std::all_of(counts->begin(), counts->end(), [](double n) { return n > 0; }))
            break;
        if (i == 79)
            outcome = base::Error("not every client decoded within 20 s");
        co_await base::sleep(milliseconds(250));
    }
    if (outcome) {
        co_await base::sleep(seconds(2));
        auto t0 = std::chrono::steady_clock::now();
        const double cpu0 = cpu_seconds(RUSAGE_SELF);
        const double anim0 = animator ? animator->cpu_seconds() : 0;
        auto before = co_await decoded_frames(clients);
        co_await base::sleep(window);
        auto t1 = std::chrono::steady_clock::now();
        const double cpu1 = cpu_seconds(RUSAGE_SELF);
        const double anim1 = animator ? animator->cpu_seconds() : 0;
        auto after = co_await decoded_frames(clients);
        if (!before || !after) {
            outcome = base::Error("stats failed in the window");
        } else {
            figures.window_s = seconds_since(t0, t1);
            for (std::size_t i = 0; i < clients.size(); ++i)
                figures.fps.push_back(((*after)[i] - (*before)[i]) / figures.window_s);
            figures.host_cpu = ((cpu1 - cpu0) - (anim1 - anim0)) / figures.window_s;
            auto last = call(*clients.front().driver, {{"cmd", "stats"}}, seconds(10));
            if (auto s = co_await std::move(last)) {
                figures.frame_width = number_of(*s, "frameWidth");
                figures.frame_height = number_of(*s, "frameHeight");
            }
        }
    }
    for (auto& c : clients) {
        if (!c.run)
            continue;
        auto ended = end_session(c);
        co_await std::move(ended);
    }
    if (!outcome)
        co_return std::move(outcome).error();
    co_return figures;
}

// Quits the drivers together. A Driver's destructor reaps every child of the process, so they
// are destroyed at the same moment too: none then waits for a child another has reaped.
void shut_down(std::vector<std::unique_ptr<Driver>>& drivers) {
    for (auto& d : drivers)
        d->command({{"cmd", "quit"}});
    (void)g_runtime->block_on([](std::vector<std::unique_ptr<Driver>>* ds) -> base::Task<void> {
        for (auto& d : *ds) {
            auto gone = d->expect("exited", seconds(20)); // its output ends when it exits
            (void)co_await std::move(gone);
        }
    }(&drivers));
    std::vector<std::thread> ends;
    for (auto& d : drivers)
        ends.emplace_back([p = d.release()] { delete p; });
    for (auto& t : ends)
        t.join();
    drivers.clear();
}

void BM_ParallelSessions(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto screen = screen_size();
    if (!screen) {
        state.SkipWithError("no X screen (DISPLAY)");
        return;
    }
    const DesktopScreen shown(*screen, true);

    for (auto _ : state) {
        std::vector<std::unique_ptr<Driver>> drivers;
        for (std::size_t i = 0; i < n; ++i)
            drivers.push_back(std::make_unique<Driver>());
        auto done = g_runtime->block_on(measure_parallel(&drivers, shown.animator(), seconds(10)));
        shut_down(drivers);
        if (!done || !done.value()) {
            state.SkipWithError(done ? done.value().error().full().c_str() : "task failed");
            return;
        }
        const auto& f = *done.value();
        for (std::size_t i = 0; i < f.fps.size(); ++i)
            state.counters["fps_client" + std::to_string(i + 1)] = f.fps[i];
        state.counters["fps_min"] = *std::min_element(f.fps.begin(), f.fps.end());
        state.counters["fps_median"] = median(f.fps);
        state.counters["host_cpu_pct_of_core"] = f.host_cpu * 100;
        state.counters["host_cores"] = f.host_cpu;
        state.counters["window_s"] = f.window_s;
        state.counters["frame_width"] = f.frame_width;
        state.counters["frame_height"] = f.frame_height;
    }
}
BENCHMARK(BM_ParallelSessions)
    ->ArgName("sessions")
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- host CPU against a plain GStreamer pipeline ----

// CPU seconds (user + system) that process `pid` has used, from /proc.
double process_cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return NAN;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// `gst-launch-1.0 ximagesrc ! videoconvert ! openh264enc` on the same screen at the same
// 30 fps, without a network: its CPU over `window` after it settled, in cores; NAN where it
// cannot run.
double reference_pipeline_cores(seconds window) {
    const char* display = std::getenv("DISPLAY");
    if (!display || std::system("command -v gst-launch-1.0 >/dev/null 2>&1") != 0)
        return NAN;
    const std::string source = std::string("display-name=") + display;
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execlp("gst-launch-1.0", "gst-launch-1.0", "-q", "ximagesrc", source.c_str(), "!",
               "video/x-raw,framerate=30/1", "!", "videoconvert", "!", "video/x-raw,format=I420",
               "!", "openh264enc", "!", "fakesink", static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0)
        return NAN;
    std::this_thread::sleep_for(seconds(3));
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = process_cpu_seconds(pid);
    std::this_thread::sleep_for(window);
    const double cpu1 = process_cpu_seconds(pid);
    const auto t1 = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return (cpu1 - cpu0) / seconds_since(t0, t1);
}

// One session streaming the whole screen to Chromium, on a static screen (0) or with half of
// it scrolling (1); then the reference pipeline on the same screen and content.
void BM_HostCpu(benchmark::State& state) {
    constexpr seconds kWindow{10};
    const bool changing = state.range(0) != 0;
    auto screen = screen_size();
    if (!screen) {
        state.SkipWithError("no X screen (DISPLAY)");
        return;
    }
    const DesktopScreen shown(*screen, changing);
    for (auto _ : state) {
        std::vector<std::unique_ptr<Driver>> drivers;
        drivers.push_back(std::make_unique<Driver>());
        auto done = g_runtime->block_on(measure_parallel(&drivers, shown.animator(), kWindow));
        shut_down(drivers);
        if (!done || !done.value()) {
            state.SkipWithError(done ? done.value().error().full().c_str() : "task failed");
            return;
        }
        const auto& f = *done.value();
        state.counters["host_cores"] = f.host_cpu;
        state.counters["decoded_fps"] = f.fps.front();
        state.counters["reference_cores"] = reference_pipeline_cores(kWindow);
        state.counters["screen_width"] = screen->width;
        state.counters["screen_height"] = screen->height;
    }
}
BENCHMARK(BM_HostCpu)
    ->ArgName("changing")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tarno::transport

int main(int argc, char** argv) {
    // Before any thread: the private network namespace is entered by this thread alone.
    const auto skip = tarno::transport::testing::prepare_browser_environment();
    if (!skip.empty()) {
        std::printf("session benchmarks skipped: %s\n", skip.c_str());
        return 0;
    }
    // As the host does when it starts: TARNO_LOG=debug shows the track's figures each second.
    tarno::log::install(tarno::log::config_from_env());
    tarno::transport::PeerStackWarmUp warm_up;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    auto rt = tarno::base::Runtime::multi_thread();
    if (!rt) {
        std::printf("no runtime: %s\n", rt.error().full().c_str());
        return 1;
    }
    tarno::transport::g_runtime = std::move(*rt);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tarno::transport::g_runtime.reset();
    return 0;
}
