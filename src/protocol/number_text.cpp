#include "protocol/number_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace tarno::protocol {
namespace {

// Lays out shortest digits the way ryu's pretty printer does.
// `sci` is std::to_chars scientific shortest output without the sign.
std::string layout(bool negative, std::string_view sci, int threshold) {
    std::string digits;
    int exp10 = 0;
    std::size_t e = sci.find('e');
    for (std::size_t k = 0; k < e; ++k)
        if (sci[k] != '.')
            digits.push_back(sci[k]);
    std::string_view exp_text = sci.substr(e + 1);
    if (!exp_text.empty() && exp_text.front() == '+')
        exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

    const int length = static_cast<int>(digits.size());
    const int k = exp10 - (length - 1); // value = digits * 10^k
    const int kk = length + k;          // 10^(kk-1) <= value < 10^kk

    std::string out;
    if (negative)
        out.push_back('-');
    if (0 <= k && kk <= threshold) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (0 < kk && kk <= threshold) {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out.push_back('e');
        out += std::to_string(kk - 1);
    } else {
        out.push_back(digits[0]);
        out.push_back('.');
        out.append(digits, 1);
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
    return out;
}

template <class F> std::string format(F value, int threshold) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    const bool negative = std::signbit(value);
    if (value == 0)
        return negative ? "-0.0" : "0.0";
    char buf[64];
    auto res =
        std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
    return layout(negative, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)),
                  threshold);
}

} // namespace

std::string format_f64(double value) {
    return format(value, 16);
}
std::string format_f32(float value) {
    return format(value, 13);
}

} // namespace tarno::protocol
