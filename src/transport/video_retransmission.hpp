#pragma once
// Retransmission on the outbound video, beyond what webrtcbin does by itself. A receiver asks
// for a lost packet (NACK) only once a later packet shows the gap; the capture sends frames
// only when the screen changes, so a lost last packet of a picture before a still moment
// showed no gap until the receiver gave up on the picture and asked for a key picture (about
// 2.6 s). The last packet of a picture is therefore sent once more (as RTX) when no packet
// follows it. And webrtcbin's RTX sender keeps only the last 100 packets, fewer than one key
// picture of a detailed desktop, so its history is held by time instead. Only the transport's
// own sources include this.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace tarno::transport {

// After the last packet of a picture, when no packet follows: resend it at these delays. The
// first is one refresh interval (a stream that keeps changing never needs it); the second
// covers a lost first resend.
inline constexpr std::array<std::chrono::milliseconds, 2> kTailResends{
    std::chrono::milliseconds{33}, std::chrono::milliseconds{100}};
// How long webrtcbin's RTX sender keeps sent packets (media time): longer than a receiver
// goes on asking for them.
inline constexpr std::chrono::milliseconds kRetransmissionHistory{1000};

class VideoRetransmission : public std::enable_shared_from_this<VideoRetransmission> {
public:
    // Finds webrtcbin's RTX sender as it is made inside `pipeline` and sets its history.
    static std::shared_ptr<VideoRetransmission> watch(GstElement* pipeline);
    ~VideoRetransmission();

    // Follows the RTP packets that leave `payloader` (of stream `ssrc`): the last packet of
    // each picture is resent when nothing follows it.
    void follow(GstElement* payloader, guint ssrc);
    // Cancels the pending resend; nothing is sent after it.
    void stop();

    // Counters of webrtcbin's RTX sender: requests it got (NACKs and our resends) and RTX
    // packets it sent, zeros before it exists; and of the requests, ours.
    struct Counts {
        std::uint32_t requests = 0;
        std::uint32_t packets = 0;
        std::uint32_t tail_resends = 0;
    };
    Counts counts();

private:
    VideoRetransmission() = default;
    static void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data);
    static GstPadProbeReturn on_packets(GstPad*, GstPadProbeInfo* info, gpointer data);
    static gboolean on_quiet(GstClock*, GstClockTime, GstClockID id, gpointer data);

    void sent(bool marker, guint16 seq);
    void schedule(std::size_t resend);
    void resend(GstClockID id);

    std::mutex m_;
    GstElement* rtx_ = nullptr; // webrtcbin's rtprtxsend, once made
    GstClock* clock_ = nullptr;
    guint ssrc_ = 0;
    std::optional<guint16> tail_; // the last packet sent, when it ended a picture
    GstClockTime tail_at_ = 0;
    std::size_t next_resend_ = 0;
    GstClockID pending_ = nullptr;
    std::uint32_t tail_resends_ = 0;
    bool stopped_ = false;
};

} // namespace tarno::transport
