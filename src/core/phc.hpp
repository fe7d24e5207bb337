#pragma once
// The PHC string format: $id[$v=version][$param=value(,param=value)*][$salt[$hash]].
// Parsing checks the syntax only; what the values mean is the verifier's business.

#include "base/error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarno::core {

struct PhcText {
    std::string id;
    std::optional<std::string> version;                      // the digits after "v="
    std::vector<std::pair<std::string, std::string>> params; // in text order, names unique
    std::optional<std::string> salt;                         // still base64
    std::optional<std::string> hash;                         // still base64
};

// The error is the reason alone, e.g. "missing leading $".
base::Result<PhcText> parse_phc(std::string_view text);

} // namespace tarno::core
