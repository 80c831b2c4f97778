/*
 * Wraps OpenSSL's one-shot digest, HMAC, Base64 and AES calls, plus the kernel's random source,
 * behind functions that take views and return owned strings. The three hex digests share one
 * helper that hashes and then formats through to_hex, and both AES directions share one routine
 * that differs only in a flag. Malformed input to the Base64 decoder or the cipher comes back as
 * nullopt, while a failing library or system call mostly throws std::runtime_error. No state is
 * kept between calls.
 */
#include "utils/digest.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tovalin::utils {
namespace {

std::string digest_hex(const EVP_MD* md, std::string_view data) {
    // The buffer fits the largest digest OpenSSL has; len receives the size the chosen algorithm
    // really wrote, and only those bytes are formatted.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) throw std::runtime_error("digest failed");
    return to_hex(out, len);
}

}  // namespace

std::string to_hex(const unsigned char* data, std::size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High nibble first, so the byte 0x3f becomes "3f". The bytes are unsigned, which keeps
        // the shifted index within 0 to 15.
        hex.push_back(kHex[data[i] >> 4]);
        hex.push_back(kHex[data[i] & 0x0f]);
    }
    return hex;
}

std::string md5_hex(std::string_view data) { return digest_hex(EVP_md5(), data); }
std::string sha1_hex(std::string_view data) { return digest_hex(EVP_sha1(), data); }
std::string sha256_hex(std::string_view data) { return digest_hex(EVP_sha256(), data); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // HMAC() takes a null key as "no key" on some builds: give it a valid pointer even when empty.
    static const unsigned char kEmpty = 0;
    const void* key_ptr = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
    if (!HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), out, &len))
        throw std::runtime_error("HMAC-SHA256 failed");
    // Built with an explicit length because the raw bytes may contain zeros, which would end a C
    // string early.
    return std::string(reinterpret_cast<const char*>(out), len);
}

std::string base64_encode(std::string_view bytes) {
    // Every started group of three bytes takes four characters, and EVP_EncodeBlock also writes a
    // terminating NUL, hence the extra one. A single byte needs 4 * (3 / 3) + 1 = 5; the returned
    // count is 4, so the resize drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.empty()) return std::string{};
    std::size_t padding = 0;
    if (text.ends_with("==")) padding = 2;
    else if (text.ends_with("=")) padding = 1;
    // Checks everything before the padding, since EVP_DecodeBlock itself tolerates surrounding
    // whitespace. A stray "=" is refused here too: in "A===" two characters count as padding and
    // the second one fails the test.
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const char c = text[i];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!ok) return std::nullopt;
    }
    // Four characters yield three bytes, padding included: "TQ==" decodes to 3 bytes, less 2 for
    // the padding, leaving 1.
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

namespace {

std::optional<std::string> aes_256_cbc(bool encrypt, std::string_view key, std::string_view iv, std::string_view in) {
    if (key.size() != 32 || iv.size() != 16 || in.size() % 16 != 0) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) throw std::runtime_error("AES context could not be made");
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k, v, encrypt ? 1 : 0) != 1)
        throw std::runtime_error("AES-256-CBC set-up failed");
    // With OpenSSL's default padding, encrypting 32 bytes would give 48, and decrypting would
    // check and strip a final pad that the caller is meant to handle.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    std::string out(in.size() + 16, '\0');
    int written = 0;
    int tail = 0;
    if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                         reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written, &tail) != 1)
        return std::nullopt;
    out.resize(static_cast<std::size_t>(written + tail));
    return out;
}

}  // namespace

std::optional<std::string> aes_256_cbc_encrypt(std::string_view key, std::string_view iv, std::string_view plain) {
    return aes_256_cbc(true, key, iv, plain);
}

std::optional<std::string> aes_256_cbc_decrypt(std::string_view key, std::string_view iv, std::string_view cipher) {
    return aes_256_cbc(false, key, iv, cipher);
}

bool constant_time_equals(std::string_view a, std::string_view b) {
    // Equal lengths are a precondition of CRYPTO_memcmp below, which reads a.size() bytes from
    // both sides.
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void secure_random_bytes(unsigned char* out, std::size_t size) {
    // getrandom may deliver fewer bytes than asked, so the pointer and the remaining size advance
    // until the request is filled. A size of zero makes no system call.
    while (size > 0) {
        // The source blocks only until the kernel's pool is first seeded, early in boot.
        const ssize_t got = ::getrandom(out, size, 0);
        if (got < 0) {
            // A signal arriving before any byte was delivered is no failure; the same request is
            // simply repeated.
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("no secure random source: ") + std::strerror(errno));
        }
        out += got;
        size -= static_cast<std::size_t>(got);
    }
}

}  // namespace tovalin::utils
