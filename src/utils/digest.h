#pragma once
// Hex digests (OpenSSL EVP) for fingerprints, file names and the peers' checksum fields.

#include <cstddef>
#include <string>
#include <string_view>

namespace tovalin::utils {

// Lower-case hexadecimal text of raw bytes.
std::string to_hex(const unsigned char* data, std::size_t size);
inline std::string to_hex(std::string_view bytes) {
    return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string md5_hex(std::string_view data);     // 32 digits
std::string sha1_hex(std::string_view data);    // 40 digits
std::string sha256_hex(std::string_view data);  // 64 digits

}  // namespace tovalin::utils
