#include "media/h264_encoder.hpp"

#include <fmt/format.h>
#include <wels/codec_api.h>

namespace tarno::media {

namespace {

constexpr int kBitrate = 120000;
constexpr std::uint32_t kMaxLongSide = 3840;
constexpr std::uint32_t kMaxShortSide = 2160;

base::Error library_error(int code) {
    return base::Error(fmt::format("openh264 error {}", code));
}

} // namespace

struct H264Encoder::Codec {
    ISVCEncoder* encoder = nullptr;
    SFrameBSInfo info{};
    bool initialised = false;

    ~Codec() {
        if (encoder == nullptr)
            return;
        encoder->Uninitialize();
        WelsDestroySVCEncoder(encoder);
    }
};

base::Result<H264Encoder> H264Encoder::create(std::uint32_t width, std::uint32_t height) {
    if (width % 2 != 0 || height % 2 != 0)
        return base::Error(
            fmt::format("H.264 encoder requires even dimensions (got {}x{})", width, height));
    auto codec = std::make_unique<Codec>();
    if (int rc = WelsCreateSVCEncoder(&codec->encoder); rc != 0 || codec->encoder == nullptr) {
        codec->encoder = nullptr;
        return library_error(rc).context("construct openh264 encoder");
    }
    return H264Encoder(std::move(codec), width, height);
}

H264Encoder::H264Encoder(std::unique_ptr<Codec> codec, std::uint32_t width, std::uint32_t height)
    : frame_(width, height), codec_(std::move(codec)), width_(width), height_(height) {}

H264Encoder::H264Encoder(H264Encoder&&) noexcept = default;
H264Encoder& H264Encoder::operator=(H264Encoder&&) noexcept = default;
H264Encoder::~H264Encoder() = default;

base::Status H264Encoder::check_size(std::uint32_t width, std::uint32_t height) {
    if (std::max(width, height) > kMaxLongSide || std::min(width, height) > kMaxShortSide)
        return base::Error("Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
    return {};
}

base::Status H264Encoder::initialise() {
    TARNO_CHECK(check_size(width_, height_));
    ISVCEncoder* enc = codec_->encoder;
    SEncParamExt p;
    if (int rc = enc->GetDefaultParams(&p); rc != 0)
        return library_error(rc);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = static_cast<int>(width_);
    p.iPicHeight = static_cast<int>(height_);
    p.iTargetBitrate = kBitrate;
    p.iRCMode = RC_QUALITY_MODE;
    p.fMaxFrameRate = 0.0f;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = static_cast<int>(width_);
    layer.iVideoHeight = static_cast<int>(height_);
    layer.fFrameRate = 0.0f;
    layer.iSpatialBitrate = kBitrate;
    layer.iMaxSpatialBitrate = kBitrate;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = 1;
    p.iComplexityMode = MEDIUM_COMPLEXITY;
    p.uiIntraPeriod = 0;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    // No skipped pictures: the capture sends a frame only when the screen changes, so a
    // picture the rate control skipped went out only when encoded again a refresh later. That
    // held back the first changes after every key picture (and many more under load) by 33 ms
    // or more, while the bitrate stayed the same.
    p.bEnableFrameSkip = false;
    p.iMaxQp = 51;
    p.iMinQp = 0;
    p.bEnableLongTermReference = false;
    p.iLtrMarkPeriod = 30;
    p.iMultipleThreadIdc = 0;
    p.iLoopFilterDisableIdc = 0;
    p.bEnableDenoise = false;
    p.bEnableBackgroundDetection = true;
    p.bEnableAdaptiveQuant = true;
    p.bEnableSceneChangeDetect = true;
    // Quiet before the parameters are checked too: without frame skipping the library warns
    // on standard error at every initialisation that its bitrate is not held.
    int trace = WELS_LOG_QUIET;
    if (int rc = enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace); rc != 0)
        return library_error(rc);
    if (int rc = enc->InitializeExt(&p); rc != 0)
        return library_error(rc);
    if (int rc = enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace); rc != 0)
        return library_error(rc);
    int format = videoFormatI420;
    if (int rc = enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0)
        return library_error(rc);
    codec_->initialised = true;
    return {};
}

base::Status H264Encoder::encode(const CapturedFrame& frame) {
    if (frame.width != width_ || frame.height != height_)
        return base::Error(fmt::format("frame {}x{} does not match encoder {}x{}", frame.width,
                                       frame.height, width_, height_));
    frame_.fill_from_bgra(frame.data.span(), frame.stride);
    has_picture_ = true;
    return encode_picture();
}

base::Status H264Encoder::encode_again() {
    if (!has_picture_)
        return base::Error("no picture to encode again");
    return encode_picture();
}

base::Status H264Encoder::encode_picture() {
    if (!codec_->initialised) {
        TARNO_CHECK(initialise().context("encode frame"));
        intra_requested_ = false; // the first picture is an IDR picture anyway
    }
    if (intra_requested_) {
        codec_->encoder->ForceIntraFrame(true);
        intra_requested_ = false;
    }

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
    SFrameBSInfo& info = codec_->info;
    if (int rc = codec_->encoder->EncodeFrame(&pic, &info); rc != 0)
        return library_error(rc).context("encode frame");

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
    if (!out.empty())
        pending_ = std::move(out);
    return {};
}

std::optional<std::vector<std::uint8_t>> H264Encoder::take_output() {
    return std::exchange(pending_, std::nullopt);
}

} // namespace tarno::media
