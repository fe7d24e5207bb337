#pragma once
// Shared helpers of the protocol tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "protocol/json_reader.hpp"
#include "protocol/types.hpp"

namespace tarno::protocol::test {

// 1, 2, …, 32.
inline CertFingerprint counting_fingerprint() {
    CertFingerprint fp;
    for (std::size_t k = 0; k < 32; ++k)
        fp.bytes[k] = static_cast<std::uint8_t>(k + 1);
    return fp;
}
// Its base64 form.
inline constexpr std::string_view kCountingFp = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

// " at line 1 column {}" where the column is the end of the first `marker` in
// `text` (the position of its last character).
inline std::string at_end_of(std::string_view text, std::string_view marker) {
    return " at line 1 column " + std::to_string(text.find(marker) + marker.size());
}

// The value tree of a text that must parse.
inline JsonValue tree(std::string_view text) {
    JsonReader r(text);
    auto v = r.parse_any();
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? v.value() : JsonValue{};
}

// "ok", or the error's display text.
template <class T> std::string error_of(const DResult<T>& r) {
    return r.ok() ? "ok" : r.error().display();
}

} // namespace tarno::protocol::test
