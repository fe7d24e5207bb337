#include "picture_psnr.hpp"

#include <algorithm>

#include "media/monitors.hpp"
#include "media/screen_grabber.hpp"
#include "media/yuv.hpp"
#include "protocol/base64.hpp"

namespace tarno::bench {
namespace {

// `plane` (w x h) at the size (to_w x to_h), sampled at pixel centres.
std::vector<std::uint8_t> scaled(const std::vector<std::uint8_t>& plane, std::size_t w,
                                 std::size_t h, std::size_t to_w, std::size_t to_h) {
    std::vector<std::uint8_t> out(to_w * to_h);
    for (std::size_t j = 0; j < to_h; ++j) {
        const double sy = std::clamp((j + 0.5) * h / to_h - 0.5, 0.0, h - 1.0);
        const auto y0 = static_cast<std::size_t>(sy);
        const auto y1 = std::min(y0 + 1, h - 1);
        const double fy = sy - y0;
        for (std::size_t i = 0; i < to_w; ++i) {
            const double sx = std::clamp((i + 0.5) * w / to_w - 0.5, 0.0, w - 1.0);
            const auto x0 = static_cast<std::size_t>(sx);
            const auto x1 = std::min(x0 + 1, w - 1);
            const double fx = sx - x0;
            const double top = plane[y0 * w + x0] * (1 - fx) + plane[y0 * w + x1] * fx;
            const double bottom = plane[y1 * w + x0] * (1 - fx) + plane[y1 * w + x1] * fx;
            out[j * to_w + i] =
                static_cast<std::uint8_t>(std::lround(top * (1 - fy) + bottom * fy));
        }
    }
    return out;
}

double squared_error(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sum += d * d;
    }
    return sum;
}

double decibels(double squared, std::size_t samples) {
    const double mse = squared / static_cast<double>(samples);
    return mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
}

} // namespace

base::Result<Picture> picture_from_base64(std::size_t width, std::size_t height, std::string_view y,
                                          std::string_view u, std::string_view v) {
    Picture p{width, height, {}, {}, {}};
    TARNO_TRY(p.y, protocol::base64_decode(y));
    TARNO_TRY(p.u, protocol::base64_decode(u));
    TARNO_TRY(p.v, protocol::base64_decode(v));
    const std::size_t chroma = ((width + 1) / 2) * ((height + 1) / 2);
    if (width == 0 || height == 0 || p.y.size() != width * height || p.u.size() != chroma ||
        p.v.size() != chroma)
        return base::Error("planes of the wrong size");
    return p;
}

base::Result<Picture> screen_picture() {
    TARNO_TRY(auto monitors, media::list_monitors());
    const media::Monitor* shown = media::primary_or_first(monitors);
    if (!shown)
        return base::Error("no monitor");
    TARNO_TRY(auto grabber, media::open_screen_grabber(shown->info.index));
    media::CapturedFrame frame;
    if (grabber->grab(frame) != media::CaptureStatus::ok)
        return base::Error("grab the screen");
    // As the encoder is made: its size rounded down to even.
    const std::size_t width = frame.width & ~1u, height = frame.height & ~1u;
    media::I420Frame converted(width, height);
    converted.fill_from_bgra(frame.data.span(), frame.stride);
    Picture p{width, height, {}, {}, {}};
    p.y.assign(converted.y().begin(), converted.y().end());
    p.u.assign(converted.u().begin(), converted.u().end());
    p.v.assign(converted.v().begin(), converted.v().end());
    return p;
}

Psnr psnr(const Picture& reference, const Picture& shown) {
    const std::size_t cw = (reference.width + 1) / 2, ch = (reference.height + 1) / 2;
    const std::size_t scw = (shown.width + 1) / 2, sch = (shown.height + 1) / 2;
    const bool same = shown.width == reference.width && shown.height == reference.height;
    const auto y =
        same ? shown.y
             : scaled(shown.y, shown.width, shown.height, reference.width, reference.height);
    const auto u = same ? shown.u : scaled(shown.u, scw, sch, cw, ch);
    const auto v = same ? shown.v : scaled(shown.v, scw, sch, cw, ch);
    const double ey = squared_error(reference.y, y), eu = squared_error(reference.u, u),
                 ev = squared_error(reference.v, v);
    return {decibels(ey, y.size()), decibels(eu, u.size()), decibels(ev, v.size()),
            decibels(ey + eu + ev, y.size() + u.size() + v.size())};
}

} // namespace tarno::bench
