// The playout-delay extension on the wire, against a frame-by-frame receiver: a second
// webrtcbin in this process offers as a client does (recvonly H.264 and the six channels),
// with or without the extension, and reads every video packet and access unit it receives.
#include "transport/playout_delay.hpp"

#include <gst/app/gstappsink.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/runtime.hpp"
#include "base/select.hpp"
#include "base/timeout.hpp"
#include "transport/peer_gst.hpp"
#include "transport/peer_pipeline.hpp"
#include "transport/peer_session.hpp"
#include "transport/test_h264_stream.hpp"

namespace tarno::transport {
namespace {

using namespace std::chrono_literals;
using protocol::ClientMessage;
using protocol::ServerMessage;

// Written out here rather than taken from the header, so that a wrong constant shows.
constexpr std::string_view kUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
constexpr int kFrames = 12;

// What the receiver saw of the video packets.
struct Packets {
    std::mutex m;
    unsigned total = 0;
    unsigned with_any_extension = 0;
    unsigned with_zero_delay = 0; // the offered id, three zero bytes
};

// The client: a webrtcbin whose video goes through rtph264depay into an appsink, one access
// unit per sample, with a probe counting the packets before the depayloader.
class LocalClient {
public:
    explicit LocalClient(std::optional<unsigned> delay_id) : delay_id_(delay_id) {
        ensure_gst_init();
        pipeline_ = gst_pipeline_new(nullptr);
        webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
        depay_ = gst_element_factory_make("rtph264depay", nullptr);
        sink_ = gst_element_factory_make("appsink", nullptr);
        GstCaps* au = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
        g_object_set(sink_, "caps", au, "sync", FALSE, nullptr);
        gst_caps_unref(au);
        gst_bin_add_many(GST_BIN(pipeline_), webrtc_, depay_, sink_, nullptr);
        gst_element_link(depay_, sink_);
        g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
        configure_ice(webrtc_, {"127.0.0.1"});
        g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(on_candidate), this);
        g_signal_connect(webrtc_, "pad-added", G_CALLBACK(on_pad), this);
        GstPad* pad = gst_element_get_static_pad(depay_, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_packet, this, nullptr);
        gst_object_unref(pad);
    }
    ~LocalClient() {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        for (GstWebRTCDataChannel* c : channels_)
            gst_object_unref(c);
        gst_object_unref(pipeline_);
    }
    LocalClient(const LocalClient&) = delete;
    LocalClient& operator=(const LocalClient&) = delete;

    // Its offer, set as its local description; empty if webrtcbin made none.
    std::string offer() {
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
        std::string caps = "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,"
                           "payload=102,packetization-mode=(string)1,profile-level-id=(string)"
                           "42e01f";
        if (delay_id_)
            caps += ",extmap-" + std::to_string(*delay_id_) + "=(string)" + std::string(kUri);
        GstCaps* video = gst_caps_from_string(caps.c_str());
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        g_signal_emit_by_name(webrtc_, "add-transceiver",
                              GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, video, &transceiver);
        gst_caps_unref(video);
        if (transceiver)
            gst_object_unref(transceiver);
        for (auto label : kChannelLabels) {
            GstWebRTCDataChannel* channel = nullptr;
            g_signal_emit_by_name(webrtc_, "create-data-channel", std::string(label).c_str(),
                                  nullptr, &channel);
            if (channel)
                channels_.push_back(channel);
        }
        GstPromise* promise = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
        GstWebRTCSessionDescription* offer = nullptr;
        if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED)
            if (const GstStructure* reply = gst_promise_get_reply(promise))
                gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer,
                                  nullptr);
        gst_promise_unref(promise);
        if (!offer)
            return {};
        g_signal_emit_by_name(webrtc_, "set-local-description", offer, nullptr);
        std::string text = take_gstring(gst_sdp_message_as_text(offer->sdp));
        gst_webrtc_session_description_free(offer);
        return text;
    }

    // webrtcbin runs its operations in order: candidates given after this follow it.
    void take_answer(const std::string& sdp) {
        GstSDPMessage* message = nullptr;
        if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK)
            return;
        auto* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
        g_signal_emit_by_name(webrtc_, "set-remote-description", answer, nullptr);
        gst_webrtc_session_description_free(answer);
    }
    void add_candidate(const std::string& line) {
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", 0u, line.c_str());
    }

    base::UnboundedReceiver<std::string>& candidates() { return candidates_.receiver; }

    // The next access unit within `limit`; empty when none came.
    std::vector<std::uint8_t> next_access_unit(std::chrono::milliseconds limit) {
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_),
                                                         std::chrono::nanoseconds(limit).count());
        std::vector<std::uint8_t> bytes;
        if (!sample)
            return bytes;
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            bytes.assign(map.data, map.data + map.size);
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
        return bytes;
    }

    Packets packets;

private:
    static void on_candidate(GstElement*, guint, gchar* candidate, gpointer self) {
        static_cast<LocalClient*>(self)->candidates_.sender.send(candidate);
    }

    static void on_pad(GstElement*, GstPad* pad, gpointer self) {
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
            return;
        GstPad* sink = gst_element_get_static_pad(static_cast<LocalClient*>(self)->depay_, "sink");
        gst_pad_link(pad, sink);
        gst_object_unref(sink);
    }

    static GstPadProbeReturn count_packet(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* self = static_cast<LocalClient*>(data);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ, &rtp))
            return GST_PAD_PROBE_OK;
        bool zero_delay = false;
        if (self->delay_id_) {
            gpointer payload = nullptr;
            guint size = 0;
            guint8 appbits = 0;
            const guint8 id = static_cast<guint8>(*self->delay_id_);
            // Ids above 14 only fit the two-byte form.
            const bool found =
                id < 15 ? gst_rtp_buffer_get_extension_onebyte_header(&rtp, id, 0, &payload, &size)
                        : gst_rtp_buffer_get_extension_twobytes_header(&rtp, &appbits, id, 0,
                                                                       &payload, &size);
            const auto* bytes = static_cast<const guint8*>(payload);
            zero_delay = found && size == 3 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0;
        }
        std::lock_guard lock(self->packets.m);
        ++self->packets.total;
        self->packets.with_any_extension += gst_rtp_buffer_get_extension(&rtp) ? 1 : 0;
        self->packets.with_zero_delay += zero_delay ? 1 : 0;
        gst_rtp_buffer_unmap(&rtp);
        return GST_PAD_PROBE_OK;
    }

    std::optional<unsigned> delay_id_;
    GstElement* pipeline_;
    GstElement* webrtc_;
    GstElement* depay_;
    GstElement* sink_;
    std::vector<GstWebRTCDataChannel*> channels_;
    base::UnboundedChannel<std::string> candidates_ = base::unbounded_channel<std::string>();
};

// The host's answer and session, set up against `client` as the session's signaling would.
struct Setup {
    base::Result<HostSession> session = base::Error("set-up did not finish");
    std::string answer;
};

base::Task<Setup> set_up(LocalClient& client, std::string offer) {
    auto [s_tx, s_rx] = base::unbounded_channel<ServerMessage>();
    auto [c_tx, c_rx] = base::unbounded_channel<ClientMessage>();
    auto signaling = std::make_shared<SessionSignaling>(protocol::SessionId{"s1"}, std::move(s_rx),
                                                        std::move(c_tx), make_route_table(), 1);
    auto [done_tx, done_rx] = base::oneshot<base::Result<HostSession>>();
    base::spawn(co_await boost::asio::this_coro::executor,
                [](std::shared_ptr<SessionSignaling> sig, std::string sdp,
                   base::OneshotSender<base::Result<HostSession>> done) -> base::Task<void> {
                    PeerOptions options{{"127.0.0.1"}, 20s};
                    done.send(
                        co_await accept_session(*sig, std::move(sdp), {}, std::move(options)));
                }(signaling, std::move(offer), std::move(done_tx)));
    Setup setup;
    for (;;) {
        auto picked = co_await base::select(c_rx, client.candidates(), done_rx);
        if (picked.index() == 0) {
            auto& m = std::get<0>(picked);
            if (!m)
                break;
            if (auto* a = std::get_if<ClientMessage::Answer>(&m->value)) {
                setup.answer = a->sdp;
                client.take_answer(a->sdp);
            } else if (auto* i = std::get_if<ClientMessage::Ice>(&m->value)) {
                client.add_candidate(i->candidate);
            }
        } else if (picked.index() == 1) {
            if (auto& line = std::get<1>(picked))
                s_tx.send(ServerMessage{ServerMessage::Ice{{"s1"}, *line}});
        } else {
            if (auto& r = std::get<2>(picked))
                setup.session = std::move(*r);
            break;
        }
    }
    co_return setup;
}

// How many pictures ffmpeg decodes from `stream`.
int decoded_frames(const std::vector<std::uint8_t>& stream) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("tarno-delay-received-" + std::to_string(getpid()) + ".h264");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
    const std::string probe = "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                              "stream=nb_read_frames -of csv=p=0 '" +
                              path.string() + "'";
    int frames = -1;
    if (FILE* out = popen(probe.c_str(), "r")) {
        if (std::fscanf(out, "%d", &frames) != 1)
            frames = -1;
        pclose(out);
    }
    std::filesystem::remove(path);
    return frames;
}

class PlayoutDelay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        stream_ = std::filesystem::temp_directory_path() /
                  ("tarno-delay-test-" + std::to_string(getpid()) + ".h264");
        if (!testing::make_test_stream(stream_, kFrames))
            stream_.clear();
    }
    static void TearDownTestSuite() {
        if (!stream_.empty())
            std::filesystem::remove(stream_);
    }
    void SetUp() override {
        if (stream_.empty())
            GTEST_SKIP() << "ffmpeg could not make the test stream";
        auto rt = base::Runtime::multi_thread(2);
        ASSERT_TRUE(rt);
        runtime = std::move(*rt);
    }

    static inline std::filesystem::path stream_;
    std::unique_ptr<base::Runtime> runtime;
};

// One id in the one-byte header range, one that needs the two-byte form, and none offered.
TEST_F(PlayoutDelay, AnswerAndEveryPacketCarryTheOfferedIdAndEveryFrameArrives) {
    for (std::optional<unsigned> id :
         {std::optional<unsigned>(3), std::optional<unsigned>(20), std::optional<unsigned>()}) {
        SCOPED_TRACE(id ? "id " + std::to_string(*id) : "not offered");
        LocalClient client(id);
        const std::string offer = client.offer();
        ASSERT_FALSE(offer.empty());
        ASSERT_EQ(offer.find("a=extmap:") != std::string::npos, id.has_value()) << offer;

        // Set up and send; the session stays open until the receiver has every frame.
        std::optional<HostSession> session;
        std::string answer;
        auto sent = runtime->block_on([&]() -> base::Task<void> {
            auto setup = co_await set_up(client, offer);
            EXPECT_TRUE(setup.session.ok()) << setup.session.error().full();
            if (!setup.session)
                co_return;
            answer = setup.answer;
            session.emplace(std::move(*setup.session));
            for (auto& frame : testing::encoded_frames(stream_)) {
                auto written = co_await session->video_track()->write_sample(std::move(frame));
                EXPECT_TRUE(written.ok());
                co_await base::sleep(33ms);
            }
        }());
        ASSERT_TRUE(sent.ok());
        ASSERT_TRUE(session);
        const std::string line =
            id ? "a=extmap:" + std::to_string(*id) + " " + std::string(kUri) + "\r\n"
               : std::string("a=extmap");
        EXPECT_EQ(answer.find(line) != std::string::npos, id.has_value()) << answer;

        std::vector<std::uint8_t> received;
        int units = 0;
        for (; units < kFrames; ++units) {
            auto unit = client.next_access_unit(5s);
            if (unit.empty())
                break;
            received.insert(received.end(), unit.begin(), unit.end());
        }
        EXPECT_EQ(units, kFrames);
        EXPECT_EQ(decoded_frames(received), kFrames);
        auto closed = runtime->block_on(close_session(std::move(*session)));
        EXPECT_TRUE(closed.ok() && closed.value().ok());

        std::lock_guard lock(client.packets.m);
        EXPECT_GE(client.packets.total, unsigned(kFrames));
        EXPECT_EQ(client.packets.with_zero_delay, id ? client.packets.total : 0u);
        EXPECT_EQ(client.packets.with_any_extension, id ? client.packets.total : 0u);
    }
}

} // namespace
} // namespace tarno::transport
