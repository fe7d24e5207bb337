// libFuzzer target: decode_auth_message, with the encode round trip.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "protocol/auth_message.hpp"

using namespace tarno::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_round_trip(std::string_view(reinterpret_cast<const char*>(data), size),
                     decode_auth_message, encode_auth_message);
    return 0;
}
