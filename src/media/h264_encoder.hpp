#pragma once
// H.264 access units from captured frames of one fixed, even size, with OpenH264 set up for
// real-time desktop streaming: screen-content coding, a rate control that follows a target
// bitrate set at run time, pictures budgeted by the time since the one before, no skipped
// pictures, one layer, one slice, no periodic IDR; and a still screen sharpened by pictures at
// finer quantisers.

#include "base/clock.hpp"
#include "base/error.hpp"
#include "media/captured_frame.hpp"
#include "media/yuv.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class ISVCEncoder; // OpenH264's

namespace tarno::media {

// A library that makes OpenH264 encoders: the one this build links, or another of the same
// interface opened at run time (the packaged one, for tests and benchmarks that compare them).
struct H264Codec {
    int (*create)(ISVCEncoder**);
    void (*destroy)(ISVCEncoder*);
    const char* name;
    bool built_here; // built from source with our patches and linked statically
};

// The codec this build links: the patched static library when setup could build it, else the
// packaged one.
H264Codec linked_h264_codec();

// For comparisons in tests and benchmarks, with everything else set up as the host has it.
struct H264EncoderVariant {
    H264Codec codec = linked_h264_codec();
    bool camera_mode = false; // camera coding in place of screen content
};

// A picture side as the encoder takes it: rounded down to even.
constexpr std::uint32_t even_size(std::uint32_t side) {
    return side & ~1u;
}

class H264Encoder {
public:
    // Fails on an odd size. The codec is set up by the first encode(). `clock` times the
    // pictures (it must outlive the encoder).
    static base::Result<H264Encoder> create(std::uint32_t width, std::uint32_t height,
                                            const base::Clock& clock = base::steady_clock(),
                                            const H264EncoderVariant& variant = {});

    // Whether the codec takes pictures of this size (3840 x 2160, either way up, at most);
    // encode() of a larger encoder fails with the same error.
    static base::Status check_size(std::uint32_t width, std::uint32_t height);

    H264Encoder(H264Encoder&&) noexcept;
    H264Encoder& operator=(H264Encoder&&) noexcept;
    ~H264Encoder();

    // The bitrate the rate control aims at from the next picture on, in bits per second (30
    // kbit/s to 50 Mbit/s; others are taken as the nearer end): no new encoder, no IDR picture,
    // unless a link coded in slices turns slow (then the next picture is one, in one slice).
    // Before the first picture it sets the one the codec starts with.
    void set_target_bitrate(std::uint32_t bps);

    // Converts and encodes one frame of exactly the encoder's size. Output, if the
    // codec produced any for this picture, replaces what is pending.
    base::Status encode(const CapturedFrame& frame);

    // A key picture after the first (a new page the codec makes an IDR picture of, one for a
    // receiver that lost a picture) is to fit in this many bytes, so that it leaves as soon as a
    // change does and sharpening brings the rest; 0: no limit. A new page is known before it
    // is coded and is coded at the quantiser its detail says fits; one that still comes out
    // larger is coded again at once, coarser.
    void set_key_picture_budget(std::size_t bytes) { key_picture_budget_ = bytes; }

    // Encodes the last converted picture once more: for a picture the codec skipped (rate
    // control) or a key-frame request, when no newer frame comes to carry it.
    base::Status encode_again();

    // Encodes the last converted picture again at a finer quantiser than it has been sent
    // with, for a screen that stands still: a P picture, or an IDR picture of the whole screen
    // when much of it is coarse (that one can be several hundred KB). False, with no
    // picture, once it is fine enough (12 px text above 40 dB PSNR), until encode() brings a
    // new picture. A pending force_intra() makes this picture the IDR picture.
    base::Result<bool> encode_refinement();

    // The last picture's Annex B bytes, once; none when nothing is pending.
    std::optional<std::vector<std::uint8_t>> take_output();

    // Makes the next encoded picture an IDR picture, for a receiver that lost one.
    void force_intra() { intra_requested_ = true; }

    // How many times the codec coded a picture, each try at one counted: for tests and
    // benchmarks.
    std::size_t codings() const { return codings_; }

    // Waits for a codec being set up for other slices (see the bitrate): for tests.
    void settle();

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

private:
    struct Codec;
    H264Encoder(std::unique_ptr<Codec> codec, std::uint32_t width, std::uint32_t height);
    base::Status initialise();
    void log_set_up() const;
    // Sets the codec's target and maximum to the bitrate; `raise`: the maximum first.
    void apply_bitrate(bool raise);
    // Starts setting up a codec for the slices the bitrate wants, where they differ.
    void prepare_slices();
    // Takes over the codec set up for the slices the bitrate wants, if it is ready: its next
    // picture is an IDR picture.
    bool swap_in_slices();
    base::Status encode_picture(bool new_picture);
    base::Status encode_at(int qp, bool intra);
    // Encodes frame_; whether the codec produced output.
    base::Result<bool> run_codec();
    std::uint64_t detail();
    // The finest quantiser whose IDR picture of frame_ the last one's bytes say fits the budget.
    int key_picture_qp();
    // The finest quantiser at which an IDR picture of `bytes_at_24` at 24 fits the budget.
    int fitting_key_qp(double bytes_at_24) const;
    // Takes the pending IDR picture, coded at `qp`, as the measure of the next.
    void learn_key_bytes(int qp);

    I420Frame frame_;
    I420Frame previous_;
    std::optional<std::uint64_t> detail_;
    std::size_t codings_ = 0;
    std::optional<std::vector<std::uint8_t>> pending_;
    std::unique_ptr<Codec> codec_;
    std::uint32_t width_;
    std::uint32_t height_;
    std::size_t key_picture_budget_ = 0;
    bool intra_requested_ = false;
    bool has_picture_ = false;
};

} // namespace tarno::media
