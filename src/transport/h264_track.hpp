#pragma once
// The session's outbound video: whole H.264 access units in, RTP out on the peer connection.

#include <cstdint>
#include <memory>

#include "media/video_track.hpp"
#include "transport/link_control.hpp"

namespace tarno::transport {

class H264Track : public media::VideoTrack {
public:
    struct Impl;
    explicit H264Track(std::unique_ptr<Impl> impl);
    ~H264Track() override;

    // Sends one Annex B access unit stamped with the pipeline's running time now, so the
    // RTP time follows real time. Fails with "video track closed" once the peer connection
    // is gone.
    base::Task<base::Status> write_sample(media::VideoSample sample) override;

    // True once after the client asked for a key frame (PLI or FIR): the encoder should make
    // its next picture an IDR picture.
    bool take_keyframe_request() override;
    base::Task<void> keyframe_requested() override;

    // Retransmission so far: requests for sent packets (the receiver's NACKs and the resends of
    // a picture's last packet), RTX packets sent for them, and of the requests the resends.
    struct Retransmissions {
        std::uint32_t requests = 0;
        std::uint32_t packets = 0;
        std::uint32_t tail_resends = 0;
    };
    Retransmissions retransmissions() const;

    // The estimate of what the link carries and how long the handed-over packets still wait.
    media::LinkBudget link_budget() override;
    void encoder_target_changed(std::uint32_t bps) override;
    // The link so far: the estimate, what the receiver reported, what left the send queue.
    LinkControl::Figures link_figures() const;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tarno::transport
