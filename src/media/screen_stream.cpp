#include "media/screen_stream.hpp"

#include "base/log.hpp"
#include "media/h264_encoder.hpp"
#include "media/monitors.hpp"
#include "media/video_pipeline.hpp"

namespace tarno::media {

base::Task<base::Result<base::JoinHandle<void>>>
start_screen_stream(base::Executor executor, std::unique_ptr<CaptureSource> source,
                    std::shared_ptr<VideoTrack> track) {
    auto listed = co_await source->list_monitors();
    if (!listed)
        co_return std::move(listed).error().context("enumerate monitors for video");
    const MonitorInfo* chosen = primary_or_first(*listed);
    if (!chosen)
        co_return base::Error("no monitors available for video");
    const MonitorInfo monitor = *chosen;
    auto select = source->select_monitor(monitor.index);
    TARNO_CO_CHECK(co_await std::move(select));
    const std::uint32_t width = even_size(monitor.width);
    const std::uint32_t height = even_size(monitor.height);
    auto encoder = H264Encoder::create(width, height);
    if (!encoder)
        co_return std::move(encoder).error().context("build h264 encoder");
    log::info(log::kHostTarget, "video pipeline started",
              {log::field("monitor", monitor.name), log::field("width", width),
               log::field("height", height)});
    co_return base::spawn(executor,
                          video_pipeline_task(std::move(*encoder), kFrameInterval,
                                              std::move(source), std::move(track), width, height));
}

} // namespace tarno::media
