// The track's media time: each buffer carries the pipeline's running time of its hand-over,
// however irregular the gaps between samples, so nothing downstream waits for a stamp.
#include "transport/h264_track.hpp"

#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/runtime.hpp"
#include "transport/peer_gst.hpp"

namespace tarno::transport {
namespace {

using namespace std::chrono_literals;

GstClockTime running_time(GstElement* pipeline) {
    GstClock* clock = gst_element_get_clock(pipeline);
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    return now - gst_element_get_base_time(pipeline);
}

// A live appsrc as the peer session sets it up, into an appsink.
class TrackTime : public ::testing::Test {
protected:
    void SetUp() override {
        ensure_gst_init();
        auto rt = base::Runtime::current_thread();
        ASSERT_TRUE(rt);
        runtime = std::move(*rt);
        pipeline = gst_pipeline_new(nullptr);
        src = gst_element_factory_make("appsrc", nullptr);
        sink = gst_element_factory_make("appsink", nullptr);
        ASSERT_TRUE(src && sink);
        GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
        g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "caps", caps, nullptr);
        gst_caps_unref(caps);
        g_object_set(sink, "sync", FALSE, nullptr);
        gst_bin_add_many(GST_BIN(pipeline), src, sink, nullptr);
        ASSERT_TRUE(gst_element_link(src, sink));
        ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        track = std::make_unique<H264Track>(std::make_unique<H264Track::Impl>(src));
    }
    void TearDown() override {
        track.reset();
        if (pipeline) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
        }
    }

    std::unique_ptr<base::Runtime> runtime;
    GstElement* pipeline = nullptr;
    GstElement* src = nullptr;
    GstElement* sink = nullptr;
    std::unique_ptr<H264Track> track;
};

TEST_F(TrackTime, EachBufferCarriesTheRunningTimeOfItsHandOver) {
    // Irregular gaps, some far longer than a nominal frame and some far shorter.
    const std::vector<std::chrono::milliseconds> gaps{0ms, 5ms, 120ms, 15ms, 0ms, 70ms, 250ms};
    struct Window {
        GstClockTime before, after;
    };
    std::vector<Window> windows;
    for (auto gap : gaps) {
        std::this_thread::sleep_for(gap);
        const GstClockTime before = running_time(pipeline);
        auto written = runtime->block_on(
            track->write_sample(media::VideoSample{{0, 0, 0, 1, 0x65, 0x88}, 33ms}));
        const GstClockTime after = running_time(pipeline);
        ASSERT_TRUE(written.ok() && written.value().ok());
        windows.push_back({before, after});
    }

    GstClockTime previous = GST_CLOCK_TIME_NONE;
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND);
        ASSERT_NE(sample, nullptr) << "buffer " << i;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        const GstClockTime pts = GST_BUFFER_PTS(buffer);
        const GstClockTime duration = GST_BUFFER_DURATION(buffer);
        gst_sample_unref(sample);
        EXPECT_GE(pts, windows[i].before) << "buffer " << i;
        EXPECT_LE(pts, windows[i].after) << "buffer " << i;
        if (i == 0)
            EXPECT_EQ(duration, 33 * GST_MSECOND);
        else
            EXPECT_EQ(duration, pts - previous) << "buffer " << i;
        previous = pts;
    }
}

} // namespace
} // namespace tarno::transport
