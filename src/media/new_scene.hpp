#pragma once
// Whether a picture is a new scene to OpenH264's screen-content coding, which codes one as an
// IDR picture of its own accord: most of its 8x8 luma blocks differ from the picture before, and
// not by a vertical scroll. Known before coding, a new page can be coded once at a quantiser that
// fits the link, where the codec's own choice was often several times that and coded again.
// The codec's rule (its scene-change detection, one reference): a block moved when its sum of
// absolute differences is above 320 and it is not found unchanged a detected scroll away; 80 %
// of the blocks moved is a large change.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarno::media {

// `before` and `after`: luma planes of `width` x `height`, rows packed.
bool is_new_scene(std::span<const std::uint8_t> before, std::span<const std::uint8_t> after,
                  std::size_t width, std::size_t height);

// The picture's detail: the sum of the absolute differences between neighbouring luma samples,
// across and down. What intra coding spends its bytes on, near enough to scale one picture's
// bytes to another's.
std::uint64_t luma_detail(std::span<const std::uint8_t> y, std::size_t width, std::size_t height);

} // namespace tarno::media
