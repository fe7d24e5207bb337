#include "session/backoff.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace tarno::session {
namespace {

using std::chrono::milliseconds;

std::vector<milliseconds> waits(Backoff& b, int n) {
    std::vector<milliseconds> out;
    for (int i = 0; i < n; ++i)
        out.push_back(b.next());
    return out;
}

TEST(Backoff, DoublesToTheCapWithinTheUpperHalfOfEachStep) {
    struct Case {
        double unit;
        std::vector<milliseconds> expected;
    };
    const Case cases[] = {
        {0.0,
         {milliseconds(500), milliseconds(1000), milliseconds(2000), milliseconds(4000),
          milliseconds(8000), milliseconds(16000), milliseconds(30000), milliseconds(30000)}},
        {0.5,
         {milliseconds(750), milliseconds(1500), milliseconds(3000), milliseconds(6000),
          milliseconds(12000), milliseconds(24000), milliseconds(45000), milliseconds(45000)}},
        {0.999999,
         {milliseconds(999), milliseconds(1999), milliseconds(3999), milliseconds(7999),
          milliseconds(15999), milliseconds(31999), milliseconds(59999), milliseconds(59999)}},
        // A generator that strays outside [0, 1) still keeps the wait within its step.
        {7.0,
         {milliseconds(1000), milliseconds(2000), milliseconds(4000), milliseconds(8000),
          milliseconds(16000), milliseconds(32000), milliseconds(60000), milliseconds(60000)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unit);
        Backoff b([u = c.unit] { return u; });
        EXPECT_EQ(waits(b, 8), c.expected);
        b.reset();
        EXPECT_EQ(b.next(), c.expected[0]);
    }
}

TEST(Backoff, TheDefaultJitterStaysWithinEachStep) {
    Backoff b;
    for (auto step : {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}) {
        const auto w = b.next().count();
        EXPECT_GE(w, step / 2);
        EXPECT_LE(w, step);
    }
}

} // namespace
} // namespace tarno::session
