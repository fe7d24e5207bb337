#pragma once
// Locale-independent shortest decimal forms of floating-point numbers.

#include <string>

namespace tarno::protocol {

// The shortest text that reads back to the same double, laid out as the Rust
// `ryu` crate does (serde_json's float form inside "floating point `…`"):
// "1.0", "0.5", "1e39", "1.5e-7", "-0.0", "12345678.0", "1.2345678901234568e20".
// Positional for decimal exponents up to 16 digits, scientific otherwise.
std::string format_f64(double value);

// The same for a 32-bit float (positional up to 13 digits). Non-finite values
// have no JSON form; callers decide (see write_f32_value).
std::string format_f32(float value);

} // namespace tarno::protocol
