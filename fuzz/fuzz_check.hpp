#pragma once
// Shared checks of the protocol fuzz targets: a failed check aborts, which
// libFuzzer reports as a crash with the input saved.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__);    \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

// For a type with an encoder: an accepted input decodes again from its
// encoding to an equal value, and encoding that value again gives the same text.
template <class Decode, class Encode>
void check_round_trip(std::string_view input, Decode decode, Encode encode) {
    auto first = decode(input);
    if (!first.ok()) {
        FUZZ_CHECK(!first.error().display().empty());
        return;
    }
    const std::string text = encode(*first);
    auto second = decode(text);
    if (!second.ok())
        std::fprintf(stderr, "re-decode of %s: %s\n", text.c_str(),
                     second.error().display().c_str());
    FUZZ_CHECK(second.ok());
    FUZZ_CHECK(*second == *first);
    FUZZ_CHECK(encode(*second) == text);
}
