#include "base/error.hpp"

#include <cstring>
#include <fmt/format.h>

namespace tarno::base {

Error Error::from_errno(int errnum) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return Error(fmt::format("{} (os error {})", text, errnum));
}

namespace {

// Appends `text`, putting `indent` before every line after the first.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
    for (size_t start = 0;;) {
        size_t nl = text.find('\n', start);
        out.append(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
        if (nl == std::string_view::npos)
            break;
        out.push_back('\n');
        out.append(indent);
        start = nl + 1;
    }
}

} // namespace

std::string Error::full() const {
    std::string out = chain_.front();
    if (chain_.size() == 1)
        return out;
    out += "\n\nCaused by:";
    const size_t causes = chain_.size() - 1;
    for (size_t i = 1; i < chain_.size(); ++i) {
        out.push_back('\n');
        if (causes == 1) {
            out += "    ";
            append_indented(out, chain_[i], "    ");
        } else {
            out += fmt::format("{:>5}: ", i - 1);
            append_indented(out, chain_[i], "       ");
        }
    }
    return out;
}

std::string Error::report() const {
    return "Error: " + full() + "\n";
}

} // namespace tarno::base
