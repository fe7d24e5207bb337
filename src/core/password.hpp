#pragma once
// The six-digit session password and its Argon2id hash. Only the hash (a PHC text) is
// kept where clients are checked; the salt is the host's own fingerprint, so every
// password of one host shares it.

#include "base/error.hpp"
#include "core/identity.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tarno::core {

// Six ASCII digits, uniform over 000000..999999, from the OS-seeded CSPRNG.
std::string generate_password();

// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>" with the first 16 fingerprint bytes as salt.
base::Result<std::string> hash_password(std::string_view password, const Fingerprint& fingerprint);

// Every parameter is taken from the PHC text itself. Only a text that does not parse is an
// error ("phc parse: ..."); anything else that is wrong is simply false.
base::Result<bool> verify_password(std::string_view candidate, std::string_view phc);

namespace detail {
// The draw behind generate_password with its source of 32-bit words made explicit.
std::string password_from_words(const std::function<std::uint32_t()>& next_word);
} // namespace detail

} // namespace tarno::core
