#include "protocol/types.hpp"

#include <fmt/format.h>

#include "protocol/debug_text.hpp"

namespace tarno::protocol {

std::string debug_form(const CertFingerprint& v) {
    return fmt::format("CertFingerprint([{}])", fmt::join(v.bytes, ", "));
}

std::string debug_form(HostId v) {
    return fmt::format("HostId({})", v.value);
}

std::string debug_form(const SessionId& v) {
    return "SessionId(" + debug_quoted(v.value) + ")";
}

std::string debug_form(const ProtocolVersion& v) {
    return fmt::format("ProtocolVersion {{ major: {}, minor: {} }}", v.major, v.minor);
}

std::string debug_form(const Permissions& v) {
    return fmt::format("Permissions {{ view: {}, control: {}, clipboard: {}, files: {}, audio: {}, "
                       "unattended: {} }}",
                       v.view, v.control, v.clipboard, v.files, v.audio, v.unattended);
}

} // namespace tarno::protocol
