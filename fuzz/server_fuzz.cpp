// libFuzzer target: decode_server_message (no encoder): no crash, and the
// debug form of an accepted message never shows a TURN credential.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "protocol/server_message.hpp"

using namespace tarno::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = decode_server_message(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!r.ok()) {
        FUZZ_CHECK(!r.error().display().empty());
        return 0;
    }
    const std::string debug = debug_form(*r);
    FUZZ_CHECK(!debug.empty());
    if (auto* creds = std::get_if<ServerMessage::TurnCreds>(&r->value)) {
        ServerMessage other = *r;
        std::get<ServerMessage::TurnCreds>(other.value).credential = creds->credential + "x";
        FUZZ_CHECK(debug_form(other) == debug);
    }
    return 0;
}
