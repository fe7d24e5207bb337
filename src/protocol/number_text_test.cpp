#include "protocol/number_text.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tarno::protocol {
namespace {

struct F64Case {
    double value;
    std::string text;
};

class FormatF64 : public testing::TestWithParam<F64Case> {};
TEST_P(FormatF64, Layout) {
    EXPECT_EQ(format_f64(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Ryu, FormatF64,
                         testing::Values(F64Case{1.0, "1.0"}, F64Case{0.0, "0.0"},
                                         F64Case{-0.0, "-0.0"}, F64Case{0.5, "0.5"},
                                         F64Case{-1.6, "-1.6"}, F64Case{1e39, "1e39"},
                                         F64Case{1.5e-7, "1.5e-7"}, F64Case{0.0001234, "0.0001234"},
                                         F64Case{1e-5, "0.00001"}, F64Case{1e-6, "1e-6"},
                                         F64Case{123456789.0, "123456789.0"},
                                         F64Case{1e15, "1000000000000000.0"}, F64Case{1e16, "1e16"},
                                         F64Case{1.8446744073709552e19, "1.8446744073709552e19"},
                                         F64Case{4294967296.5, "4294967296.5"},
                                         F64Case{1.7976931348623157e308, "1.7976931348623157e308"},
                                         F64Case{5e-324, "5e-324"}));

TEST(FormatF32, Layout) {
    EXPECT_EQ(format_f32(0.5f), "0.5");
    EXPECT_EQ(format_f32(1.0f), "1.0");
    EXPECT_EQ(format_f32(0.1f), "0.1");
    EXPECT_EQ(format_f32(-1.6f), "-1.6");
    EXPECT_EQ(format_f32(1e13f), "1e13");
    EXPECT_EQ(format_f32(std::numeric_limits<float>::max()), "3.4028235e38");
}

} // namespace
} // namespace tarno::protocol
