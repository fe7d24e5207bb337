#include "protocol/types.hpp"

#include <gtest/gtest.h>

namespace tarno::protocol {
namespace {

TEST(DebugForms, ValueTypes) {
    CertFingerprint fp;
    for (std::size_t k = 0; k < 32; ++k)
        fp.bytes[k] = static_cast<std::uint8_t>(k + 1);
    EXPECT_EQ(debug_form(fp), "CertFingerprint([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, "
                              "16, 17, 18, 19, 20, 21, 22, 23, "
                              "24, 25, 26, 27, 28, 29, 30, 31, 32])");
    EXPECT_EQ(debug_form(HostId{42}), "HostId(42)");
    EXPECT_EQ(debug_form(SessionId{"abc"}), "SessionId(\"abc\")");
    EXPECT_EQ(debug_form(SessionId{"a\"b\\c\n"}), "SessionId(\"a\\\"b\\\\c\\n\")");
    EXPECT_EQ(debug_form(ProtocolVersion{1, 0}), "ProtocolVersion { major: 1, minor: 0 }");
    EXPECT_EQ(debug_form(Permissions{true, true, true, true, true, false}),
              "Permissions { view: true, control: true, clipboard: true, files: true, audio: true, "
              "unattended: false }");
}

} // namespace
} // namespace tarno::protocol
