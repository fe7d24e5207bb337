#include "transport/send_queue.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "transport/peer_gst.hpp"

namespace tarno::transport {
namespace {

GstStructure* packet(guint seqnum, std::optional<guint64> local, std::optional<guint64> remote,
                     guint size) {
    GstStructure* s =
        gst_structure_new("RTPTWCCPacket", "seqnum", G_TYPE_UINT, seqnum, "size", G_TYPE_UINT, size,
                          "lost", G_TYPE_BOOLEAN, !remote, nullptr);
    gst_structure_set(s, "local-ts", G_TYPE_UINT64, local.value_or(GST_CLOCK_TIME_NONE),
                      "remote-ts", G_TYPE_UINT64, remote.value_or(GST_CLOCK_TIME_NONE), nullptr);
    return s;
}

GstStructure* report(std::vector<GstStructure*> packets) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GValueArray* array = g_value_array_new(0);
    for (GstStructure* p : packets) {
        GValue v = G_VALUE_INIT;
        g_value_init(&v, GST_TYPE_STRUCTURE);
        g_value_take_boxed(&v, p);
        g_value_array_append(array, &v);
        g_value_unset(&v);
    }
    GstStructure* r = gst_structure_new_empty("RTPTWCCPackets");
    GValue packed = G_VALUE_INIT;
    g_value_init(&packed, G_TYPE_VALUE_ARRAY);
    g_value_take_boxed(&packed, array);
    gst_structure_take_value(r, "packets", &packed);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return r;
}

// The RTP session's report as the controller takes it: send and arrival times in
// microseconds, a lost packet without an arrival, and packets the session cannot place
// (no send time) left out.
TEST(SendQueue, ReadsTheSessionsFeedbackReports) {
    ensure_gst_init();
    GstStructure* r = report({packet(7, 1'000'000, 5'000'000, 1200), packet(8, 2'000'000, {}, 900),
                              packet(9, {}, 6'000'000, 1200)});
    auto read = read_twcc_packets(r);
    gst_structure_free(r);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[0].sent_us, 1000);
    EXPECT_EQ((*read)[0].received_us, 5000);
    EXPECT_EQ((*read)[0].size, 1200u);
    EXPECT_EQ((*read)[1].sent_us, 2000);
    EXPECT_FALSE((*read)[1].received_us);

    GstStructure* other = gst_structure_new_empty("GstRTPRetransmissionRequest");
    EXPECT_FALSE(read_twcc_packets(other));
    gst_structure_free(other);
}

GstBuffer* rtp_packet(guint ssrc, guint16 seq, std::size_t payload) {
    GstBuffer* b = gst_rtp_buffer_new_allocate(static_cast<guint>(payload), 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(b, GST_MAP_WRITE, &rtp);
    gst_rtp_buffer_set_ssrc(&rtp, ssrc);
    gst_rtp_buffer_set_seq(&rtp, seq);
    gst_rtp_buffer_set_payload_type(&rtp, 102);
    gst_rtp_buffer_unmap(&rtp);
    return b;
}

// The send queue between an appsrc and an appsink, on a link of its own.
struct QueueRig {
    static constexpr guint kSsrc = 1234;
    static constexpr std::size_t kPayload = 1150;
    static constexpr std::size_t kWire = kPayload + 12 + 38; // RTP header, IP, UDP, SRTP tag
    std::shared_ptr<LinkControl> link = std::make_shared<LinkControl>();
    GstElement* pipeline = nullptr;
    GstElement* src = nullptr;
    GstElement* sink = nullptr;
    guint16 seq = 0;

    QueueRig() {
        ensure_gst_init();
        pipeline = gst_pipeline_new(nullptr);
        src = gst_element_factory_make("appsrc", nullptr);
        sink = gst_element_factory_make("appsink", nullptr);
        GstElement* queue = make_send_queue(link, kSsrc);
        GstCaps* caps = gst_caps_from_string("application/x-rtp");
        g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, nullptr);
        gst_caps_unref(caps);
        g_object_set(sink, "sync", FALSE, "emit-signals", FALSE, nullptr);
        gst_bin_add_many(GST_BIN(pipeline), src, queue, sink, nullptr);
        gst_element_link_many(src, queue, sink, nullptr);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
    }
    ~QueueRig() {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
    // Hands over `count` packets as one list (as the payloader gives a picture), the last
    // `retransmitted` of them retransmissions.
    void push(std::size_t count, std::size_t retransmitted = 0) {
        GstBufferList* list = gst_buffer_list_new();
        for (std::size_t i = 0; i < count; ++i)
            gst_buffer_list_add(
                list, rtp_packet(i + retransmitted >= count ? kSsrc + 1 : kSsrc, seq++, kPayload));
        gst_app_src_push_buffer_list(GST_APP_SRC(src), list);
    }
    // When each of `count` packets left, in seconds after `start`; fewer when one never did.
    std::vector<double> arrivals(std::size_t count, std::chrono::steady_clock::time_point start) {
        std::vector<double> out;
        for (std::size_t i = 0; i < count; ++i) {
            GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND);
            if (!sample)
                break;
            out.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            gst_sample_unref(sample);
        }
        return out;
    }
};

// A burst handed over at once after the session's first picture leaves at the link's
// estimate, retransmissions counted with it, and the budget tells how long the rest still
// waits.
TEST(SendQueue, PacesABurstAtTheEstimate) {
    QueueRig rig;
    const auto rate = rig.link->budget().target_bps;
    ASSERT_GT(rate, 0u);
    // The first picture, a train of its own (too short to tell the link's rate).
    const std::size_t first = 2 * kPacerBurstBytes / QueueRig::kWire;
    rig.push(first);
    ASSERT_EQ(rig.arrivals(first, std::chrono::steady_clock::now()).size(), first);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // Enough bytes for about half a second at the estimate, the last ones retransmissions.
    const std::size_t count = rate / 8 / 2 / QueueRig::kWire;
    const auto start = std::chrono::steady_clock::now();
    rig.push(count, 10);
    // appsrc hands the list on from its own thread.
    auto waiting = rig.link->budget().queued;
    for (int i = 0; i < 100 && waiting < std::chrono::milliseconds(200); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        waiting = std::max(waiting, rig.link->budget().queued);
    }
    EXPECT_GE(waiting, std::chrono::milliseconds(200)) << "the burst waits";
    const auto arrivals = rig.arrivals(count, start);
    ASSERT_EQ(arrivals.size(), count);

    // No faster than the estimate once the first burst has left; how much slower depends on
    // the machine and is not asserted.
    const double bits = static_cast<double>(count) * QueueRig::kWire * 8;
    EXPECT_GT(arrivals.back(), (bits - kPacerBurstBytes * 8.0) / rate - 0.02);
    EXPECT_LT(arrivals.front(), 0.2);
    const auto f = rig.link->figures();
    EXPECT_EQ(f.rtx_bytes, 10u * QueueRig::kWire);
    EXPECT_EQ(f.send_queue_bytes, 0u);
    EXPECT_EQ(rig.link->budget().queued, std::chrono::milliseconds(0));
}

// The session's first picture starts with a train that leaves at once (it tells the link's
// rate); what follows the train is paced at the estimate, without a burst of its own.
TEST(SendQueue, FirstPictureStartsWithATrainThatLeavesAtOnce) {
    QueueRig rig;
    const auto rate = rig.link->budget().target_bps;
    const std::size_t train = kProbeBytes / QueueRig::kWire;
    const std::size_t count = train + 20;
    const auto start = std::chrono::steady_clock::now();
    rig.push(count);
    const auto arrivals = rig.arrivals(count, start);
    ASSERT_EQ(arrivals.size(), count);
    // Paced, the train alone would need this long.
    const double train_s = (double(train * QueueRig::kWire) - kPacerBurstBytes) * 8 / rate;
    EXPECT_LT(arrivals[train - 1], train_s / 2);
    EXPECT_GT(arrivals.back() - arrivals[train - 1], 19.0 * QueueRig::kWire * 8 / rate - 0.02);
}

// A still screen sends nothing for a while, and the receiver has nothing to report: the
// first packet after the spell does not count the spell as feedback that stayed away.
TEST(SendQueue, QuietSpellKeepsTheEstimate) {
    LinkControl link;
    const auto start = link.budget().target_bps;
    const auto sent = LinkControl::now_us();
    link.queued(1000);
    link.wait_turn(1000, false);
    const PacketFeedback fb{sent, sent + 20'000, 1000};
    link.on_feedback(std::span(&fb, 1), LinkControl::now_us());
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    for (int i = 0; i < 3; ++i) {
        link.queued(1000);
        link.wait_turn(1000, false);
    }
    EXPECT_GE(link.budget().target_bps, start);
}

// Stopping the link ends a packet's wait at once, so that stopping the pipeline never waits
// for the queue.
TEST(SendQueue, StopEndsTheWait) {
    auto link = std::make_shared<LinkControl>();
    // Three seconds of packets at the estimate.
    const std::size_t count = 3 * link->budget().target_bps / 8 / 1000;
    std::thread sender([&] {
        for (std::size_t i = 0; i < count; ++i) {
            link->queued(1000);
            link->wait_turn(1000, false);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto stopped = std::chrono::steady_clock::now();
    link->stop();
    sender.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(2));
}

} // namespace
} // namespace tarno::transport
