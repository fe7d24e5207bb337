// libFuzzer target: decode_pinned_client, with the encode round trip.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "protocol/pinned_client.hpp"

using namespace tarno::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_round_trip(std::string_view(reinterpret_cast<const char*>(data), size),
                     decode_pinned_client, encode_pinned_client);
    return 0;
}
