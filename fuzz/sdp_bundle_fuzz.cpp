// libFuzzer target: the offer rewrite that puts bundled sections on the tag's ICE credentials.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "transport/bundle_credentials.hpp"

using tarno::transport::bundle_ice_credentials;

namespace {

std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Lines that start with `prefix`.
std::size_t lines_with(std::string_view text, std::string_view prefix) {
    std::size_t n = 0;
    while (!text.empty()) {
        auto nl = text.find('\n');
        n += text.substr(0, nl).starts_with(prefix);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view offer(reinterpret_cast<const char*>(data), size);
    const std::string once = bundle_ice_credentials(offer);
    // A rewritten offer needs nothing more.
    FUZZ_CHECK(bundle_ice_credentials(once) == once);
    // Only an offer with a BUNDLE group is touched.
    if (offer.find("a=group:") == std::string_view::npos)
        FUZZ_CHECK(once == offer);
    // Lines are only replaced, dropped, or (two per section at most) added.
    FUZZ_CHECK(count(once, "\n") <= count(offer, "\n") + 2 * lines_with(offer, "m=") + 1);
    FUZZ_CHECK(lines_with(once, "a=candidate:") <= lines_with(offer, "a=candidate:"));
    FUZZ_CHECK(lines_with(once, "m=") == lines_with(offer, "m="));
    return 0;
}
