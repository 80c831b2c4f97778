#pragma once
// Hex digests of UTF-8 text for the skill run's fingerprints and signatures (OpenSSL EVP).

#include <string>
#include <string_view>

namespace tovalin::skill {

// 40 lower-case hexadecimal digits.
std::string sha1_hex(std::string_view text);
// 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view text);

}  // namespace tovalin::skill
