/*
 * Signs, decrypts and encrypts WeCom callback messages with a token and a 32-byte AES key fixed at
 * construction. encrypt and decrypt share one layout, 16 random bytes, a 4-byte big-endian length,
 * the message and the receive id, then padding, so a change to one needs the same change in the
 * other. decrypt answers nullopt for malformed input and leaves checking the signature and the
 * receive id to its caller.
 */
#include "middleware/im/gateway/channels/wecom_crypto.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

#include "utils/digest.h"

namespace tovalin::im {

namespace {

constexpr std::size_t kBlock = 32;  // the platform pads to 32 bytes, not AES's 16

}  // namespace

WecomCallbackCrypto::WecomCallbackCrypto(std::string token, std::string_view encoding_aes_key) : token_(std::move(token)) {
    // 43 characters plus one "=" make 44, or 11 groups of four, which decode to 33 - 1 = 32 bytes.
    auto key = encoding_aes_key.size() == 43 ? utils::base64_decode(std::string(encoding_aes_key) + "=") : std::nullopt;
    if (!key || key->size() != 32) throw std::invalid_argument("im.wecom.encoding_aes_key must be 43 Base64 characters");
    key_ = std::move(*key);
}

std::string WecomCallbackCrypto::signature(std::string_view timestamp, std::string_view nonce,
                                           std::string_view encrypted) const {
    std::array<std::string_view, 4> parts{token_, timestamp, nonce, encrypted};
    // Sorting by content makes the hash independent of the order in which the parts are listed.
    std::sort(parts.begin(), parts.end());
    std::string joined;
    for (auto p : parts) joined += p;
    return utils::sha1_hex(joined);
}

std::optional<WecomDecrypted> WecomCallbackCrypto::decrypt(std::string_view encrypted) const {
    const auto cipher = utils::base64_decode(encrypted);
    if (!cipher || cipher->empty()) return std::nullopt;
    const auto plain = utils::aes_256_cbc_decrypt(key_, std::string_view(key_).substr(0, 16), *cipher);
    if (!plain || plain->empty()) return std::nullopt;
    const auto pad = static_cast<unsigned char>(plain->back());
    if (pad < 1 || pad > kBlock || pad > plain->size()) return std::nullopt;
    const std::string_view body = std::string_view(*plain).substr(0, plain->size() - pad);
    if (body.size() < 20) return std::nullopt;
    const auto* n = reinterpret_cast<const unsigned char*>(body.data() + 16);
    // Bytes 0, 0, 1, 2 give 258.
    const std::size_t length = (std::size_t{n[0]} << 24) | (std::size_t{n[1]} << 16) | (std::size_t{n[2]} << 8) | n[3];
    // The check for 20 bytes above keeps this subtraction from wrapping below zero.
    if (length > body.size() - 20) return std::nullopt;
    WecomDecrypted out;
    out.message = std::string(body.substr(20, length));
    out.receive_id = std::string(body.substr(20 + length));
    return out;
}

std::string WecomCallbackCrypto::encrypt(std::string_view message, std::string_view receive_id,
                                         std::string_view random16) const {
    std::string plain;
    if (random16.size() == 16) {
        plain = std::string(random16);
    } else {
        plain.resize(16);
        utils::secure_random_bytes(reinterpret_cast<unsigned char*>(plain.data()), 16);
    }
    const auto length = static_cast<std::uint32_t>(message.size());
    plain.push_back(static_cast<char>((length >> 24) & 0xff));
    plain.push_back(static_cast<char>((length >> 16) & 0xff));
    plain.push_back(static_cast<char>((length >> 8) & 0xff));
    plain.push_back(static_cast<char>(length & 0xff));
    plain += message;
    plain += receive_id;
    // A full block is added when the size already fits, so decrypt can rely on a last pad byte: 70
    // bytes get 26, 64 get 32.
    const std::size_t pad = kBlock - plain.size() % kBlock;
    plain.append(pad, static_cast<char>(pad));
    return utils::base64_encode(*utils::aes_256_cbc_encrypt(key_, std::string_view(key_).substr(0, 16), plain));
}

}  // namespace tovalin::im
