#pragma once
// Hex digests, HMAC-SHA256 and Base64 (OpenSSL) for fingerprints, file names, the peers' checksum and
// signature fields, and a comparison of secrets that does not leak where they differ.

#include <cstddef>
#include <optional>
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

// The raw 32-byte HMAC-SHA256 of `data` under `key` (hex it with to_hex, or base64_encode it).
std::string hmac_sha256(std::string_view key, std::string_view data);

// Standard Base64 (RFC 4648 alphabet "+/") with "=" padding.
std::string base64_encode(std::string_view bytes);
// The bytes of standard, padded Base64 text; nullopt for anything else (a length that is not a multiple
// of four, a character outside the alphabet, padding anywhere but at the end). Empty text gives "".
std::optional<std::string> base64_decode(std::string_view text);

// AES-256-CBC over whole 16-byte blocks, without padding (the caller pads and unpads as its peer's format
// says). `key` must hold 32 bytes and `iv` 16. nullopt for a wrong key or IV size, or a text that is not
// whole blocks.
std::optional<std::string> aes_256_cbc_encrypt(std::string_view key, std::string_view iv, std::string_view plain);
std::optional<std::string> aes_256_cbc_decrypt(std::string_view key, std::string_view iv, std::string_view cipher);

// Fills `out` from the kernel's random source (getrandom), which needs none of the crypto library's
// set-up: a start that only wants a token or an id maps no more of it. Throws std::runtime_error when
// the source cannot be read.
void secure_random_bytes(unsigned char* out, std::size_t size);

// Whether two texts are equal, in time that does not depend on where they differ (signatures, tokens).
// Lengths are not treated as secret.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace tovalin::utils
