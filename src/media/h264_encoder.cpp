#include "media/h264_encoder.hpp"

#include "base/log.hpp"
#include "media/h264_slice_qp.hpp"
#include "media/new_scene.hpp"

#include <fmt/format.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

namespace tarno::media {

namespace {

// About what the fixed set-up of before sent for scrolling text, until a target is set.
constexpr std::uint32_t kInitialBitrate = 2'000'000;
constexpr std::uint32_t kMinBitrate = 30'000;
constexpr std::uint32_t kMaxBitrate = 50'000'000;
constexpr std::uint32_t kMaxLongSide = 3840;
constexpr std::uint32_t kMaxShortSide = 2160;
constexpr std::uint32_t kMaxBitrateRoom = 4096; // the maximum's margin over the target: 1/4096

// The rate control gives each picture the target's share of one frame interval. Pictures come
// only when the screen changes, so the interval told to it is the time since the picture
// before: at most the capture's 30 a second, and at least 66 ms. A picture that takes longer to
// leave than that makes the next one dearer while the screen moves: the frames in between are
// not sent (behind 2 Mbit/s, with 200 ms and the camera mode's motion search, an 8 px scroll
// fell to 1-10 pictures a second for seconds at a time).
constexpr int kMaxFrameRate = 30;
constexpr int kMinFrameRate = 15;

// Refinement: P pictures of the unchanged screen, each 8 steps finer than the coarsest it may
// show, the last at least 4, down to 20, where a page of 12 px text ends above 43 dB over all
// planes. OpenH264 skips a block whose error is below its skipped neighbours' whatever the
// quantiser, and weighs a finer block's bytes against what it mends: steps of 4 left 1000-1850
// of 3600 blocks skipped, so a page coded as an IDR picture at 34-40 ended at 35.8-40.9 dB
// (and a later small change there cost 1-10 KB, where it now costs 0.1-0.5). Larger areas
// coded coarser than 40 (heavy motion, a change at a low target) are sent again whole, as an
// IDR picture at 24: 41 dB on a document's page, 44 on a terminal's.
constexpr int kFinestQp = 20;
constexpr int kRefineStep = 8;
constexpr int kCoarsestRefinedQp = 40;
constexpr int kRefreshQp = 24;
// An area coded coarser than that is a large one when it took more than a byte per 256 pixels.
constexpr std::size_t kCoarsePixelsPerByte = 256;

// A minimum of 0 makes OpenH264 replace the range by 12..42, and 42 is too coarse a ceiling to
// hold a low target on moving text (a 1080p scroll of 8 px a picture took 1.1 Mbit/s at 0.5).
// The floor is where refinement ends: the codec judges an unchanged block against its
// reconstruction, not against the screen before, so a picture finer than the page was sharpened
// to coded the whole page again (36 KB for a key typed on a sharpened 720p page of text, 0.3 KB
// at 20, and 40 % more time).
constexpr int kMinQp = kFinestQp;
constexpr int kMaxQp = 51;

// A page of text coded as an IDR picture at a quantiser, in bytes against at 24 (measured alike
// at 720p and 1080p, 12 px text): 24 steps coarser is a sixth, not the sixteenth that halving
// every 6 steps gives, so that rule picked a quantiser 1.7x over its budget and coded again.
struct KeyBytesAt {
    int qp;
    double bytes;
};
constexpr KeyBytesAt kKeyBytes[] = {{20, 1.16}, {24, 1.00}, {28, 0.86}, {32, 0.71}, {36, 0.57},
                                    {40, 0.43}, {44, 0.29}, {48, 0.17}, {51, 0.10}};

// A second try at a key picture aims at this share of its budget: the table is a measure, and
// a page guessed at 23 came out 335 KB for 300, and at the table's 26 300.3.
constexpr double kRecodeRoom = 0.9;

// An IDR picture of a page of 12 px text at 24, in bytes per unit of its luma detail: 323 KB
// for 43.6 million at 720p, 758 KB for 102.8 million at 1080p. What a session's first new page is
// judged by when no IDR picture with any detail came before it (a blank desktop).
constexpr double kTextKeyBytesPerDetail = 0.0074;

double key_bytes_at(int qp) {
    const auto* hi = std::find_if(std::begin(kKeyBytes), std::end(kKeyBytes),
                                  [&](const KeyBytesAt& k) { return k.qp >= qp; });
    if (hi == std::begin(kKeyBytes))
        return hi->bytes;
    if (hi == std::end(kKeyBytes))
        return std::prev(hi)->bytes;
    const auto* lo = std::prev(hi);
    const double t = double(qp - lo->qp) / double(hi->qp - lo->qp);
    return lo->bytes * std::pow(hi->bytes / lo->bytes, t);
}

// Slices on threads: an IDR picture of a page of text takes 11.6 ms at 720p in one slice and 5
// in four. But the rate control moves a picture's quantiser along one slice's rows only: with
// several, the bits a quiet slice leaves go nowhere, and a scroll's new rows at the bottom starve
// at a low target (720p, 40 px every 33 ms at 4 Mbit/s: 33 dB against 43 in one slice). From
// 5.5 bits a pixel a second up (720p, 40 and 8 px; 1080p from 3.9) slices code a scroll as
// sharp for as many bytes or fewer, so a fast link gets them from 8 and keeps them down to 6.
// A change of slices takes a codec set up anew, which starts with an IDR picture.
constexpr std::uint64_t kSlicedFromBitsPerPixel = 8;
constexpr std::uint64_t kSlicedDownToBitsPerPixel = 6;
constexpr std::uint64_t kSlicedFromPixels = 1280 * 720;
constexpr unsigned kMaxSlices = 4;

int slices_for(std::uint32_t bps, std::uint32_t width, std::uint32_t height, int now) {
    const std::uint64_t pixels = std::uint64_t{width} * height;
    // Read once: each reading is a read of /sys, and this is asked several times a picture.
    static const unsigned cores = std::thread::hardware_concurrency();
    const std::uint64_t floor = now > 1 ? kSlicedDownToBitsPerPixel : kSlicedFromBitsPerPixel;
    if (pixels < kSlicedFromPixels || cores < 2 || bps < floor * pixels)
        return 1;
    return static_cast<int>(std::min(cores, kMaxSlices));
}

base::Error library_error(int code) {
    return base::Error(fmt::format("openh264 error {}", code));
}

base::Status set_option(ISVCEncoder* enc, ENCODER_OPTION option, void* value) {
    if (int rc = enc->SetOption(option, value); rc != 0)
        return library_error(rc);
    return {};
}

struct CodecDeleter {
    void (*destroy)(ISVCEncoder*);
    void operator()(ISVCEncoder* enc) const {
        enc->Uninitialize();
        destroy(enc);
    }
};
using CodecPtr = std::unique_ptr<ISVCEncoder, CodecDeleter>;

// What a codec is set up for.
struct SetUp {
    std::uint32_t width, height, bitrate;
    bool screen;
    int slices;
};

base::Result<CodecPtr> new_codec(const H264Codec& codec) {
    ISVCEncoder* enc = nullptr;
    if (int rc = codec.create(&enc); rc != 0 || enc == nullptr)
        return library_error(rc).context("construct openh264 encoder");
    return CodecPtr(enc, CodecDeleter{codec.destroy});
}

base::Status set_up(ISVCEncoder* enc, const SetUp& s) {
    const int bitrate = static_cast<int>(s.bitrate);
    SEncParamExt p;
    if (int rc = enc->GetDefaultParams(&p); rc != 0)
        return library_error(rc);
    // Screen content: its motion search follows a scroll of any length. The camera mode's
    // follows about 8 px; a page of text scrolled 16 px or more between two pictures (a fast
    // scroll, or frames that waited for a busy link) came out at 10-75 KB a picture and 15-20 dB
    // at 1.7 Mbit/s, against 10-15 KB and 38-45 dB here, so a scroll that once fell behind the
    // link never caught up again. It costs about twice the time per picture.
    p.iUsageType = s.screen ? SCREEN_CONTENT_REAL_TIME : CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = static_cast<int>(s.width);
    p.iPicHeight = static_cast<int>(s.height);
    p.iTargetBitrate = bitrate;
    p.iRCMode = RC_QUALITY_MODE;
    p.fMaxFrameRate = kMaxFrameRate;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = static_cast<int>(s.width);
    layer.iVideoHeight = static_cast<int>(s.height);
    layer.fFrameRate = kMaxFrameRate;
    layer.iSpatialBitrate = bitrate;
    layer.iMaxSpatialBitrate = bitrate;
    const int slices = s.slices;
    // Fixed slices, one a thread, without the codec's balancing: a picture codes the same each
    // time.
    layer.sSliceArgument.uiSliceMode = slices > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(slices);
    p.iMultipleThreadIdc = slices > 1 ? slices : 0;
    p.bUseLoadBalancing = false;
    p.iComplexityMode = MEDIUM_COMPLEXITY;
    p.uiIntraPeriod = 0;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    // No skipped pictures: the capture sends a frame only when the screen changes, so a
    // picture the rate control skipped went out only when encoded again a refresh later. That
    // held back the first changes after every key picture (and many more under load) by 33 ms
    // or more, while the bitrate stayed the same.
    p.bEnableFrameSkip = false;
    p.iMaxQp = kMaxQp;
    p.iMinQp = kMinQp;
    p.bEnableLongTermReference = false;
    p.iLtrMarkPeriod = 30;
    p.iLoopFilterDisableIdc = 0;
    p.bEnableDenoise = false;
    // Off: it skips blocks whose source did not change, so a picture of the unchanged screen
    // at a finer quantiser left them as coarse as they were.
    p.bEnableBackgroundDetection = false;
    p.bEnableAdaptiveQuant = true;
    // Off, as camera mode needs it (there it made a scroll of text an IDR picture every half
    // second or so, about 150 KB each at 720p). Screen-content mode keeps its own detection on
    // whatever this says: it reads back as on, and the pictures come out the same.
    p.bEnableSceneChangeDetect = false;
    // Quiet before the parameters are checked too: without frame skipping the library warns
    // on standard error at every initialisation that its bitrate is not held.
    int trace = WELS_LOG_QUIET;
    TARNO_CHECK(set_option(enc, ENCODER_OPTION_TRACE_LEVEL, &trace));
    if (int rc = enc->InitializeExt(&p); rc != 0)
        return library_error(rc);
    TARNO_CHECK(set_option(enc, ENCODER_OPTION_TRACE_LEVEL, &trace));
    int format = videoFormatI420;
    return set_option(enc, ENCODER_OPTION_DATAFORMAT, &format);
}

} // namespace

H264Codec linked_h264_codec() {
    return {WelsCreateSVCEncoder, WelsDestroySVCEncoder, TARNO_OPENH264_CODEC,
            TARNO_OPENH264_BUILT_HERE != 0};
}

struct H264Encoder::Codec {
    H264EncoderVariant variant;
    CodecPtr encoder;
    SFrameBSInfo info{};
    bool initialised = false;
    const base::Clock* clock = nullptr;
    std::optional<base::Clock::TimePoint> last_picture;
    int frame_rate = kMaxFrameRate;
    std::uint32_t bitrate = kInitialBitrate;
    int slices = 1;
    // A codec being set up for another number of slices, on a thread of its own: a set-up takes
    // 37 ms at 720p in one slice and 67 in four (mostly zeroing its buffers), the time of two
    // pictures, which go on meanwhile. Its first picture is an IDR picture.
    SetUp coming_to{};
    std::future<base::Result<CodecPtr>> coming;
    bool no_more_slices = false; // a set-up failed
    SliceQpReader qp_reader;
    // The coarsest quantiser the screen may show, and the bytes coded coarser than a
    // refinement can mend since it was last fine: an area's rough measure.
    int coarsest_qp = kFinestQp;
    std::size_t coarse_bytes = 0;
    // An IDR picture's bytes at 24 per unit of luma detail, from the last one coded.
    double key_bytes_per_detail = kTextKeyBytesPerDetail;

    base::Status set_option(ENCODER_OPTION option, void* value) const {
        return tarno::media::set_option(encoder.get(), option, value);
    }
};

base::Result<H264Encoder> H264Encoder::create(std::uint32_t width, std::uint32_t height,
                                              const base::Clock& clock,
                                              const H264EncoderVariant& variant) {
    if (width % 2 != 0 || height % 2 != 0)
        return base::Error(
            fmt::format("H.264 encoder requires even dimensions (got {}x{})", width, height));
    auto codec = std::make_unique<Codec>();
    codec->variant = variant;
    TARNO_TRY(codec->encoder, new_codec(variant.codec));
    codec->clock = &clock;
    return H264Encoder(std::move(codec), width, height);
}

H264Encoder::H264Encoder(std::unique_ptr<Codec> codec, std::uint32_t width, std::uint32_t height)
    : frame_(width, height), previous_(width, height), codec_(std::move(codec)), width_(width),
      height_(height) {}

H264Encoder::H264Encoder(H264Encoder&&) noexcept = default;
H264Encoder& H264Encoder::operator=(H264Encoder&&) noexcept = default;
H264Encoder::~H264Encoder() = default;

base::Status H264Encoder::check_size(std::uint32_t width, std::uint32_t height) {
    if (std::max(width, height) > kMaxLongSide || std::min(width, height) > kMaxShortSide)
        return base::Error("Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
    return {};
}

void H264Encoder::set_target_bitrate(std::uint32_t bps) {
    bps = std::clamp(bps, kMinBitrate, kMaxBitrate);
    const bool raise = bps > codec_->bitrate;
    codec_->bitrate = bps;
    if (!codec_->initialised)
        return;
    apply_bitrate(raise);
    prepare_slices();
}

void H264Encoder::apply_bitrate(bool raise) {
    const std::uint32_t bps = codec_->bitrate;
    // The maximum is never below the target: the codec refuses that. It spreads the target over
    // its layers through a float, which above 2^24 bit/s lands up to a few bit/s over the target
    // (28433876 for 28433875), so the maximum leaves room for that.
    SBitrateInfo target{SPATIAL_LAYER_ALL, static_cast<int>(bps)};
    SBitrateInfo max{SPATIAL_LAYER_0, static_cast<int>(bps + bps / kMaxBitrateRoom)};
    auto st = raise ? codec_->set_option(ENCODER_OPTION_MAX_BITRATE, &max)
                    : codec_->set_option(ENCODER_OPTION_BITRATE, &target);
    if (st)
        st = raise ? codec_->set_option(ENCODER_OPTION_BITRATE, &target)
                   : codec_->set_option(ENCODER_OPTION_MAX_BITRATE, &max);
    if (!st)
        log::warn(log::kHostTarget, "set target bitrate failed",
                  {log::field("bps", bps), log::field("error", st.error().display())});
}

base::Status H264Encoder::initialise() {
    TARNO_CHECK(check_size(width_, height_));
    Codec& c = *codec_;
    TARNO_CHECK(
        set_up(c.encoder.get(), {width_, height_, c.bitrate, !c.variant.camera_mode, c.slices}));
    c.initialised = true;
    log_set_up();
    return {};
}

void H264Encoder::log_set_up() const {
    const Codec& c = *codec_;
    log::debug(log::kHostTarget, "encoder set up",
               {log::field("codec", c.variant.codec.name), log::field("width", width_),
                log::field("height", height_),
                log::field("mode", c.variant.camera_mode ? "camera" : "screen content"),
                log::field("slices", c.slices)});
}

void H264Encoder::prepare_slices() {
    Codec& c = *codec_;
    const int slices = slices_for(c.bitrate, width_, height_, c.slices);
    if (!c.initialised || c.no_more_slices || slices == c.slices)
        return;
    if (c.coming.valid()) {
        if (c.coming_to.slices == slices ||
            c.coming.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return;
        c.coming = {}; // set up for a count no longer wanted
    }
    const SetUp to{width_, height_, c.bitrate, !c.variant.camera_mode, slices};
    c.coming_to = to;
    c.coming =
        std::async(std::launch::async, [codec = c.variant.codec, to]() -> base::Result<CodecPtr> {
            TARNO_TRY(CodecPtr enc, new_codec(codec));
            TARNO_CHECK(set_up(enc.get(), to));
            return enc;
        });
}

bool H264Encoder::swap_in_slices() {
    Codec& c = *codec_;
    if (!c.coming.valid() ||
        c.coming_to.slices != slices_for(c.bitrate, width_, height_, c.slices) ||
        c.coming.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return false;
    auto got = c.coming.get();
    if (!got) {
        log::warn(
            log::kHostTarget, "encoder set-up for slices failed",
            {log::field("slices", c.coming_to.slices), log::field("error", got.error().display())});
        c.no_more_slices = true;
        return false;
    }
    c.encoder = std::move(*got);
    c.slices = c.coming_to.slices;
    c.frame_rate = kMaxFrameRate;
    if (c.bitrate != c.coming_to.bitrate)
        apply_bitrate(c.bitrate > c.coming_to.bitrate);
    log_set_up();
    return true;
}

void H264Encoder::settle() {
    if (codec_->coming.valid())
        codec_->coming.wait();
}

base::Status H264Encoder::encode(const CapturedFrame& frame) {
    if (frame.width != width_ || frame.height != height_)
        return base::Error(fmt::format("frame {}x{} does not match encoder {}x{}", frame.width,
                                       frame.height, width_, height_));
    std::swap(frame_, previous_); // the codec's scene detection compares with the one before
    frame_.fill_from_bgra(frame.data.span(), frame.stride);
    detail_.reset();
    has_picture_ = true;
    return encode_picture(true);
}

base::Status H264Encoder::encode_again() {
    if (!has_picture_)
        return base::Error("no picture to encode again");
    return encode_picture(false);
}

base::Result<bool> H264Encoder::encode_refinement() {
    if (!has_picture_)
        return base::Error("no picture to refine");
    Codec& c = *codec_;
    if (c.coarsest_qp <= kFinestQp)
        return false;
    const bool whole =
        intra_requested_ || c.coarse_bytes > std::size_t{width_} * height_ / kCoarsePixelsPerByte;
    int qp = std::min(c.coarsest_qp, kRefreshQp);
    if (!whole) {
        qp = c.coarsest_qp - kRefineStep;
        if (qp < kFinestQp + kRefineStep / 2) // no last step too small to mend anything
            qp = kFinestQp;
    }
    TARNO_CHECK(encode_at(qp, whole).context("refine picture"));
    if (whole)
        learn_key_bytes(qp);
    intra_requested_ = false;
    c.coarsest_qp = whole ? kFinestQp : qp;
    if (c.coarsest_qp <= kFinestQp)
        c.coarse_bytes = 0;
    return true;
}

base::Status H264Encoder::encode_picture(bool new_picture) {
    Codec& c = *codec_;
    const bool first = !c.initialised;
    if (first) {
        c.slices = slices_for(c.bitrate, width_, height_, 1);
        TARNO_CHECK(initialise().context("encode frame"));
        intra_requested_ = false; // the first picture is an IDR picture anyway
    }
    const bool scene = new_picture && !first && key_picture_budget_ > 0 &&
                       is_new_scene(previous_.y(), frame_.y(), width_, height_);
    // The codec for other slices takes over at an IDR picture, and on a link that became slow
    // at once, as soon as it is set up.
    prepare_slices();
    if (const int slices = slices_for(c.bitrate, width_, height_, c.slices);
        slices != c.slices && (slices < c.slices || scene || intra_requested_) && swap_in_slices())
        intra_requested_ = true;
    const bool intra = intra_requested_;
    if (intra_requested_) {
        c.encoder->ForceIntraFrame(true);
        intra_requested_ = false;
    }
    if (c.last_picture) {
        const auto ms = std::chrono::duration<double, std::milli>(c.clock->now() - *c.last_picture);
        const int rate =
            std::clamp(static_cast<int>(std::lround(1000.0 / std::max(ms.count(), 1.0))),
                       kMinFrameRate, kMaxFrameRate);
        if (rate != c.frame_rate) {
            float value = static_cast<float>(rate);
            TARNO_CHECK(c.set_option(ENCODER_OPTION_FRAME_RATE, &value).context("encode frame"));
            c.frame_rate = rate;
        }
    }
    // A new page the codec would make an IDR picture of is coded as one at once, at the
    // quantiser that fits the budget: the codec's own choice is several times that (250-350 KB
    // at 720p for a page of text at 7 Mbit/s) and was coded again, which took as long again.
    const bool key_guess = scene || (new_picture && !first && key_picture_budget_ > 0 && intra);
    bool produced = true;
    std::optional<int> guessed_qp;
    if (key_guess) {
        guessed_qp = key_picture_qp();
        TARNO_CHECK(encode_at(*guessed_qp, true).context("encode frame"));
    } else {
        TARNO_TRY(produced, run_codec().context("encode frame"));
    }
    // The quantiser of what changed. A P picture of the unchanged screen changes next to
    // nothing: blocks already finer than its quantiser stay as they are.
    const bool idr = c.info.eFrameType == videoFrameTypeIDR;
    if (produced && (new_picture || idr)) {
        int qp = guessed_qp ? *guessed_qp : c.qp_reader.read(*pending_).value_or(kMaxQp);
        // An IDR picture over its budget (the codec's own gives a new page several times its
        // share: 250-350 KB at 720p for a page of text at 7 Mbit/s) is coded again, where its
        // bytes say it fits with room to spare, and at the coarsest if that was not enough. Not
        // a session's first: coded at the coarsest, its sharpening starts with a whole picture
        // at 24 that a scroll behind 2 Mbit/s then waited behind (9-12 pictures in its first
        // second, against 30).
        for (int again = 0; idr && !first && key_picture_budget_ > 0 && again < 2 &&
                            pending_->size() > key_picture_budget_ && qp < kMaxQp;
             ++again) {
            const double at_24 = double(pending_->size()) / key_bytes_at(qp);
            qp = again > 0 ? kMaxQp : std::max(qp + 1, fitting_key_qp(at_24 / kRecodeRoom));
            TARNO_CHECK(encode_at(qp, true).context("encode frame"));
        }
        if (idr) {
            learn_key_bytes(qp);
            c.coarse_bytes = 0;
        }
        c.coarsest_qp = idr ? qp : std::max(c.coarsest_qp, qp);
        if (qp > kCoarsestRefinedQp)
            c.coarse_bytes += pending_->size();
    }
    return {};
}

base::Status H264Encoder::encode_at(int qp, bool intra) {
    Codec& c = *codec_;
    // An IDR picture is where the slices may change at no cost of their own.
    if (intra)
        swap_in_slices();
    SEncParamExt p;
    if (int rc = c.encoder->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p); rc != 0)
        return library_error(rc);
    // These parameters change without an IDR picture or a reset of the codec.
    p.iRCMode = RC_OFF_MODE;
    p.sSpatialLayers[0].iDLayerQp = qp;
    TARNO_CHECK(c.set_option(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p));
    int mode = RC_OFF_MODE;
    base::Status encoded = c.set_option(ENCODER_OPTION_RC_MODE, &mode);
    if (encoded) {
        if (intra)
            c.encoder->ForceIntraFrame(true);
        if (auto run = run_codec(); !run)
            encoded = std::move(run).error();
    }
    mode = RC_QUALITY_MODE;
    TARNO_CHECK(c.set_option(ENCODER_OPTION_RC_MODE, &mode));
    return encoded;
}

std::uint64_t H264Encoder::detail() {
    if (!detail_)
        detail_ = luma_detail(frame_.y(), width_, height_);
    return *detail_;
}

int H264Encoder::key_picture_qp() {
    return fitting_key_qp(codec_->key_bytes_per_detail * double(detail()));
}

int H264Encoder::fitting_key_qp(double bytes_at_24) const {
    for (int qp = kMinQp; qp <= kCoarsestRefinedQp; ++qp)
        if (bytes_at_24 * key_bytes_at(qp) <= double(key_picture_budget_))
            return qp;
    // Coarser than that, the page is sent again whole once still: the coarsest leaves soonest.
    return kMaxQp;
}

void H264Encoder::learn_key_bytes(int qp) {
    if (const std::uint64_t d = detail(); d > 0 && pending_)
        codec_->key_bytes_per_detail = double(pending_->size()) / (double(d) * key_bytes_at(qp));
}

base::Result<bool> H264Encoder::run_codec() {
    Codec& c = *codec_;
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iStride[0] = static_cast<int>(width_);
    pic.iStride[1] = pic.iStride[2] = static_cast<int>(width_ / 2);
    pic.pData[0] = frame_.y_data();
    pic.pData[1] = frame_.u_data();
    pic.pData[2] = frame_.v_data();
    pic.iPicWidth = static_cast<int>(width_);
    pic.iPicHeight = static_cast<int>(height_);
    pic.uiTimeStamp = 0;
    SFrameBSInfo& info = c.info;
    c.last_picture = c.clock->now();
    ++codings_;
    if (int rc = c.encoder->EncodeFrame(&pic, &info); rc != 0)
        return library_error(rc);

    std::vector<std::uint8_t> out;
    const int layers = std::min(info.iLayerNum, MAX_LAYER_NUM_OF_FRAME);
    for (int i = 0; i < layers; ++i) {
        const SLayerBSInfo& layer = info.sLayerInfo[i];
        std::size_t offset = 0;
        for (int n = 0; n < layer.iNalCount; ++n) {
            const auto len = static_cast<std::size_t>(layer.pNalLengthInByte[n]);
            out.insert(out.end(), layer.pBsBuf + offset, layer.pBsBuf + offset + len);
            offset += len;
        }
    }
    if (out.empty())
        return false;
    pending_ = std::move(out);
    return true;
}

std::optional<std::vector<std::uint8_t>> H264Encoder::take_output() {
    return std::exchange(pending_, std::nullopt);
}

} // namespace tarno::media
