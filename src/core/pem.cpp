#include "core/pem.hpp"

#include "protocol/base64.hpp"

namespace tarno::core {

namespace {

constexpr std::string_view kMarker = "-----";
constexpr size_t kLineWidth = 64;
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

} // namespace

base::Result<std::vector<std::uint8_t>> pem_to_der(std::string_view pem) {
    std::string body;
    body.reserve(pem.size());
    for (size_t start = 0; start <= pem.size();) {
        size_t end = pem.find('\n', start);
        if (end == std::string_view::npos)
            end = pem.size();
        std::string_view line = pem.substr(start, end - start);
        if (end < pem.size() && line.ends_with('\r'))
            line.remove_suffix(1);
        if (!line.starts_with(kMarker))
            body.append(line);
        start = end + 1;
    }
    std::string_view trimmed = body;
    const size_t first = trimmed.find_first_not_of(kWhiteSpace);
    trimmed = first == std::string_view::npos ? std::string_view{} : trimmed.substr(first);
    trimmed = trimmed.substr(0, trimmed.find_last_not_of(kWhiteSpace) + 1);
    return protocol::base64_decode(trimmed);
}

std::string der_to_pem(std::string_view label, std::span<const std::uint8_t> der) {
    const std::string body = protocol::base64_encode(der);
    std::string out;
    out.reserve(body.size() + body.size() / kLineWidth * 2 + 2 * label.size() + 64);
    out.append("-----BEGIN ").append(label).append("-----\r\n");
    for (size_t i = 0; i < body.size(); i += kLineWidth) {
        out.append(body, i, kLineWidth).append("\r\n");
    }
    out.append("-----END ").append(label).append("-----\r\n");
    return out;
}

} // namespace tarno::core
