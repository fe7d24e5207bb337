#pragma once
// The figures the benchmarks print over their samples.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace tarno::bench {

inline double median(std::vector<double> v) {
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const auto n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// NAN without samples.
inline double lowest(const std::vector<double>& v) {
    return v.empty() ? NAN : *std::min_element(v.begin(), v.end());
}
inline double highest(const std::vector<double>& v) {
    return v.empty() ? NAN : *std::max_element(v.begin(), v.end());
}

// Nearest rank.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    auto rank = static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(v.size())));
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// A counter read at times (ascending): its value at `t`, that is the last reading at or
// before it (the first before them all); NAN without readings.
inline double counter_at(const std::vector<std::pair<double, double>>& readings, double t) {
    if (readings.empty())
        return NAN;
    auto after = std::upper_bound(readings.begin(), readings.end(), t,
                                  [](double at, const auto& r) { return at < r.first; });
    return after == readings.begin() ? readings.front().second : (after - 1)->second;
}

} // namespace tarno::bench
