/*
 * Hashes a text in one OpenSSL call and writes the bytes as lower-case hexadecimal; both public
 * functions differ only in the algorithm they pass.
 */
#include "core/skill/run_digest.h"

#include <stdexcept>

#include <openssl/evp.h>

namespace tovalin::skill {
namespace {

std::string digest_hex(const EVP_MD* md, std::string_view text) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), out, &len, md, nullptr) != 1) throw std::runtime_error("digest failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        // High half first, then low, so byte 0xaf gives "af" and 0x05 keeps its zero as "05".
        hex.push_back(kHex[out[i] >> 4]);
        hex.push_back(kHex[out[i] & 0x0f]);
    }
    return hex;
}

}  // namespace

std::string sha1_hex(std::string_view text) { return digest_hex(EVP_sha1(), text); }
std::string md5_hex(std::string_view text) { return digest_hex(EVP_md5(), text); }

}  // namespace tovalin::skill
