#pragma once
// Turns the client's control messages into synthetic mouse and keyboard input on the
// host's desktop. The decisions (pixel from a normalised position, which buttons change,
// wheel notches, which keys) are made here; the platform backend only carries events.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "media/input_backend.hpp"
#include "media/monitors.hpp"
#include "protocol/ctrl_message.hpp"

namespace tarno::media {

// One wheel click is one platform event, so a single message may ask for at most this
// many per axis; more would stall the input of the session for minutes.
inline constexpr std::int32_t kMaxWheelClicks = 100;

// v converted to i32 with saturation; NaN gives 0.
std::int32_t saturate_to_i32(float v);
// v rounded to the nearest integer, halves away from zero, then saturated.
std::int32_t round_to_i32(float v);
// The pixel for a normalised coordinate on an axis of `extent` pixels starting at `origin`:
// the coordinate is clamped to [0, 1] and scaled to the last pixel; the addition wraps.
std::int32_t axis_pixel(float coord, std::int32_t extent, std::int32_t origin);
// Whole wheel notches for a scroll amount, limited to kMaxWheelClicks each way.
std::int32_t wheel_notches(float amount);

class InputInjector {
public:
    explicit InputInjector(std::unique_ptr<InputBackend> backend);
    // Opens the platform's input facility (X11 with XTest here).
    static base::Result<InputInjector> open();

    InputInjector(InputInjector&&) noexcept = default;
    InputInjector& operator=(InputInjector&&) = delete;
    // Releases the keys and mouse buttons it still holds.
    ~InputInjector();

    // Applies one message; every event it causes has been sent when this returns.
    base::Status handle(const protocol::CtrlMessage& message);

    // Where pointer moves aim; none until the owner assigns one.
    std::optional<MonitorRect> monitor;

    // Bit 0 left, 1 right, 2 middle, 3 back, 4 forward; bits 5 to 7 are only recorded.
    std::uint8_t held_buttons() const { return held_buttons_; }
    // HID usages pressed and not yet released, oldest first.
    const std::vector<std::uint16_t>& held_keys() const { return held_keys_; }

private:
    base::Status mouse(float x, float y, std::uint8_t buttons, bool down);
    base::Status key(std::uint16_t usage, bool down);
    base::Status scroll(float dx, float dy);
    base::Status secure_attention();
    base::Status send_key(std::uint16_t usage, bool down);

    std::unique_ptr<InputBackend> backend_;
    std::uint8_t held_buttons_ = 0;
    std::vector<std::uint16_t> held_keys_;
};

} // namespace tarno::media
