// Retransmission as the receiver needs it on a screen that changes now and then: the last
// packet of a picture is sent again when nothing follows it (a receiver cannot ask for a
// packet it does not know is missing), and every packet of a large key picture can still be
// asked for after the whole picture went out.
#include "transport/video_retransmission.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "transport/peer_gst.hpp"

namespace tarno::transport {
namespace {

using namespace std::chrono_literals;

constexpr guint kMediaPt = 102;
constexpr guint kRtxPt = 103;
constexpr guint kSsrc = 0x1234;

struct Packet {
    guint pt;
    guint16 seq;
    bool marker;
    guint16 original = 0; // for RTX: the sequence number it repeats
};

// appsrc -> rtph264pay -> rtprtxsend -> appsink, as webrtcbin strings them for a sent track.
class Retransmission : public ::testing::Test {
protected:
    void SetUp() override {
        ensure_gst_init();
        pipeline = gst_pipeline_new(nullptr);
        retransmission = VideoRetransmission::watch(pipeline);
        src = gst_element_factory_make("appsrc", nullptr);
        GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
        GstElement* rtx = gst_element_factory_make("rtprtxsend", nullptr);
        sink = gst_element_factory_make("appsink", nullptr);
        ASSERT_TRUE(src && pay && rtx && sink);
        GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
        g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "caps", caps, nullptr);
        gst_caps_unref(caps);
        g_object_set(pay, "pt", kMediaPt, "ssrc", kSsrc, "mtu", 1200, nullptr);
        gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
        GstStructure* pt_map =
            gst_structure_new("application/x-rtp-pt-map", std::to_string(kMediaPt).c_str(),
                              G_TYPE_UINT, kRtxPt, nullptr);
        g_object_set(rtx, "payload-type-map", pt_map, nullptr);
        gst_structure_free(pt_map);
        g_object_set(sink, "sync", FALSE, nullptr);
        // The sender inside a bin of its own, filled before it is added, as webrtcbin does.
        GstElement* aux = gst_bin_new(nullptr);
        gst_bin_add(GST_BIN(aux), rtx);
        GstPad* rtx_sink = gst_element_get_static_pad(rtx, "sink");
        GstPad* rtx_src = gst_element_get_static_pad(rtx, "src");
        gst_element_add_pad(aux, gst_ghost_pad_new("sink", rtx_sink));
        gst_element_add_pad(aux, gst_ghost_pad_new("src", rtx_src));
        gst_object_unref(rtx_sink);
        gst_object_unref(rtx_src);
        gst_bin_add_many(GST_BIN(pipeline), src, pay, aux, sink, nullptr);
        ASSERT_TRUE(gst_element_link_many(src, pay, aux, sink, nullptr));
        retransmission->follow(pay, kSsrc);
        rtx_sender = rtx;
        ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    }
    void TearDown() override {
        retransmission->stop();
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }

    // One access unit: a slice NAL unit of `bytes` bytes (the payloader does not parse it).
    void push_picture(std::size_t bytes) {
        std::vector<std::uint8_t> au{0, 0, 0, 1, 0x41};
        for (std::size_t i = 0; i < bytes; ++i)
            au.push_back(static_cast<std::uint8_t>(0x11 + i % 200));
        GstBuffer* buffer = gst_buffer_new_memdup(au.data(), au.size());
        GST_BUFFER_PTS(buffer) = pts;
        pts += 33 * GST_MSECOND;
        ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), buffer), GST_FLOW_OK);
    }

    // The packets that reach the sink within `wait`.
    std::vector<Packet> packets(std::chrono::milliseconds wait) {
        std::vector<Packet> out;
        const auto until = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < until) {
            GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_MSECOND);
            if (!sample)
                continue;
            GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
            if (gst_rtp_buffer_map(gst_sample_get_buffer(sample), GST_MAP_READ, &rtp)) {
                Packet p{gst_rtp_buffer_get_payload_type(&rtp), gst_rtp_buffer_get_seq(&rtp),
                         gst_rtp_buffer_get_marker(&rtp) != FALSE};
                if (p.pt == kRtxPt && gst_rtp_buffer_get_payload_len(&rtp) >= 2) {
                    auto* payload = static_cast<const guint8*>(gst_rtp_buffer_get_payload(&rtp));
                    p.original = static_cast<guint16>(payload[0] << 8 | payload[1]);
                }
                out.push_back(p);
                gst_rtp_buffer_unmap(&rtp);
            }
            gst_sample_unref(sample);
        }
        return out;
    }

    static std::vector<Packet> of_type(const std::vector<Packet>& all, guint pt) {
        std::vector<Packet> out;
        for (auto& p : all)
            if (p.pt == pt)
                out.push_back(p);
        return out;
    }

    GstElement* pipeline = nullptr;
    GstElement* src = nullptr;
    GstElement* sink = nullptr;
    GstElement* rtx_sender = nullptr;
    GstClockTime pts = 0;
    std::shared_ptr<VideoRetransmission> retransmission;
};

TEST_F(Retransmission, TheLastPacketOfAPictureBeforeAPauseIsSentAgainTwice) {
    push_picture(3000);
    auto all = packets(400ms);
    auto media = of_type(all, kMediaPt);
    auto again = of_type(all, kRtxPt);
    ASSERT_EQ(media.size(), 3u);
    ASSERT_TRUE(media.back().marker);
    ASSERT_EQ(again.size(), kTailResends.size()) << "resends of the picture's last packet";
    for (std::size_t i = 0; i < again.size(); ++i)
        EXPECT_EQ(again[i].original, media.back().seq) << "resend " << i;
    EXPECT_EQ(retransmission->counts().tail_resends, kTailResends.size());
}

TEST_F(Retransmission, PicturesThatFollowEachOtherCloselyAreNotResent) {
    // Each picture's first packet shows the receiver any gap in the one before.
    for (int i = 0; i < 6; ++i)
        push_picture(1500);
    auto all = packets(250ms);
    auto again = of_type(all, kRtxPt);
    ASSERT_EQ(of_type(all, kMediaPt).size(), 12u);
    ASSERT_EQ(again.size(), kTailResends.size()) << "only the last picture's tail is resent";
    EXPECT_EQ(again.front().original, of_type(all, kMediaPt).back().seq);
}

TEST_F(Retransmission, EveryPacketOfALargeKeyPictureCanBeAskedForAfterIt) {
    // About 200 packets, more than the sender's own default history of 100.
    push_picture(240000);
    auto media = of_type(packets(300ms), kMediaPt);
    ASSERT_GT(media.size(), 150u);
    GstPad* rtx_src = gst_element_get_static_pad(rtx_sender, "src");
    // What rtpsession sends upstream for a NACK of the picture's first packet.
    gst_pad_send_event(
        rtx_src, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                      gst_structure_new("GstRTPRetransmissionRequest", "seqnum",
                                                        G_TYPE_UINT, guint{media.front().seq},
                                                        "ssrc", G_TYPE_UINT, kSsrc, nullptr)));
    gst_object_unref(rtx_src);
    auto again = of_type(packets(200ms), kRtxPt);
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.front().original, media.front().seq);
}

} // namespace
} // namespace tarno::transport
