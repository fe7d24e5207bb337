#include "media/input.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/log.hpp"

namespace tarno::media {
namespace {

constexpr std::string_view kLogTarget = "tarno_media::input";

// Mask bits in press and release order.
constexpr std::array<MouseButton, 5> kButtons = {MouseButton::Left, MouseButton::Right,
                                                 MouseButton::Middle, MouseButton::Back,
                                                 MouseButton::Forward};

// HID usages of the keys of the secure attention sequence.
constexpr std::uint16_t kUsageControl = 0xE0;
constexpr std::uint16_t kUsageAlt = 0xE2;
constexpr std::uint16_t kUsageDelete = 0x4C;

base::Error step_error(std::string_view format, const base::Error& cause) {
    return base::Error(fmt::format(fmt::runtime(format), cause.display()));
}

} // namespace

std::int32_t saturate_to_i32(float v) {
    if (std::isnan(v))
        return 0;
    // 2147483520 is the largest float below 2^31; -2^31 is exact.
    if (v > 2147483520.0f)
        return 2147483647;
    if (v < -2147483648.0f)
        return -2147483647 - 1;
    return static_cast<std::int32_t>(v);
}

std::int32_t round_to_i32(float v) {
    return saturate_to_i32(std::round(v));
}

std::int32_t axis_pixel(float coord, std::int32_t extent, std::int32_t origin) {
    // Comparisons with NaN are false, so NaN passes through and saturates to 0.
    float c = coord;
    if (c < 0.0f)
        c = 0.0f;
    if (c > 1.0f)
        c = 1.0f;
    const float span = extent > 1 ? static_cast<float>(extent - 1) : 0.0f;
    const std::int32_t p = round_to_i32(c * span);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(p) +
                                     static_cast<std::uint32_t>(origin));
}

std::int32_t wheel_notches(float amount) {
    return std::clamp(round_to_i32(amount), -kMaxWheelClicks, kMaxWheelClicks);
}

InputInjector::InputInjector(std::unique_ptr<InputBackend> backend)
    : backend_(std::move(backend)) {}

InputInjector::~InputInjector() {
    if (!backend_)
        return;
    for (std::uint16_t usage : held_keys_) {
        if (auto status = backend_->key(usage, false); !status) {
            log::warn(kLogTarget, "held key release failed",
                      {log::field("usage", usage), log::field("error", status.error().display())});
        }
    }
    for (std::size_t bit = 0; bit < kButtons.size(); ++bit) {
        if ((held_buttons_ & (1u << bit)) == 0)
            continue;
        if (auto status = backend_->button(kButtons[bit], false); !status) {
            log::warn(kLogTarget, "held button release failed",
                      {log::field("button", bit), log::field("error", status.error().display())});
        }
    }
}

base::Status InputInjector::handle(const protocol::CtrlMessage& message) {
    using protocol::CtrlMessage;
    return std::visit(
        [this](const auto& m) -> base::Status {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, CtrlMessage::Mouse>) {
                return mouse(m.x, m.y, m.buttons, m.down);
            } else if constexpr (std::is_same_v<T, CtrlMessage::Key>) {
                return key(m.usage, m.down);
            } else if constexpr (std::is_same_v<T, CtrlMessage::Scroll>) {
                return scroll(m.dx, m.dy);
            } else if constexpr (std::is_same_v<T, CtrlMessage::SecureAttention>) {
                return secure_attention();
            } else if constexpr (std::is_same_v<T, CtrlMessage::SelectMonitor>) {
                // The owner has already retargeted `monitor`.
                log::debug(kLogTarget, "SelectMonitor forwarded to capture layer",
                           {log::field("index", m.index)});
                return {};
            } else {
                // Cursor requests, monitor lists and cursor images have no effect on input.
                return {};
            }
        },
        message.value);
}

base::Status InputInjector::mouse(float x, float y, std::uint8_t buttons, bool down) {
    if (!monitor) {
        log::debug(kLogTarget, "mouse event dropped: no monitor selected");
        return {};
    }
    const std::int32_t px = axis_pixel(x, monitor->width, monitor->left);
    const std::int32_t py = axis_pixel(y, monitor->height, monitor->top);
    if (auto status = backend_->move_pointer(px, py); !status) {
        return step_error("move_mouse: {}", status.error());
    }

    // A press event never releases and a release event never presses.
    const auto changed =
        static_cast<std::uint8_t>(down ? (buttons & ~held_buttons_) : (held_buttons_ & ~buttons));
    for (std::size_t bit = 0; bit < kButtons.size(); ++bit) {
        if ((changed & (1u << bit)) == 0)
            continue;
        if (auto status = backend_->button(kButtons[bit], down); !status) {
            return step_error(down ? "button press: {}" : "button release: {}", status.error());
        }
    }
    if (down) {
        held_buttons_ = static_cast<std::uint8_t>(held_buttons_ | buttons);
    } else {
        held_buttons_ = static_cast<std::uint8_t>(held_buttons_ & buttons);
    }
    return {};
}

base::Status InputInjector::send_key(std::uint16_t usage, bool down) {
    TARNO_CHECK(backend_->key(usage, down));
    const auto it = std::find(held_keys_.begin(), held_keys_.end(), usage);
    if (down && it == held_keys_.end())
        held_keys_.push_back(usage);
    if (!down && it != held_keys_.end())
        held_keys_.erase(it);
    return {};
}

base::Status InputInjector::key(std::uint16_t usage, bool down) {
    if (auto status = send_key(usage, down); !status) {
        return base::Error(
            fmt::format("key {}: {}", down ? "Press" : "Release", status.error().display()));
    }
    return {};
}

base::Status InputInjector::scroll(float dx, float dy) {
    const std::int32_t v = wheel_notches(dy);
    const std::int32_t h = wheel_notches(dx);
    if (v != 0) {
        if (auto status = backend_->wheel(WheelAxis::Vertical, v); !status) {
            return step_error("scroll v: {}", status.error());
        }
    }
    if (h != 0) {
        if (auto status = backend_->wheel(WheelAxis::Horizontal, h); !status) {
            return step_error("scroll h: {}", status.error());
        }
    }
    return {};
}

base::Status InputInjector::secure_attention() {
    struct Step {
        std::uint16_t usage;
        std::string_view name;
    };
    constexpr std::array<Step, 3> kKeys = {
        {{kUsageControl, "Control"}, {kUsageAlt, "Alt"}, {kUsageDelete, "Delete"}}};
    for (const Step& step : kKeys) {
        if (auto status = send_key(step.usage, true); !status) {
            return base::Error(
                fmt::format("sas press {}: {}", step.name, status.error().display()));
        }
    }
    for (auto it = kKeys.rbegin(); it != kKeys.rend(); ++it) {
        if (auto status = send_key(it->usage, false); !status) {
            return base::Error(
                fmt::format("sas release {}: {}", it->name, status.error().display()));
        }
    }
    return {};
}

} // namespace tarno::media
