#pragma once
// WeCom's callback encryption: a callback body carries its message AES-256-CBC encrypted under the
// application's EncodingAESKey (43 Base64 characters; the IV is the key's first 16 bytes; PKCS#7
// padding to 32-byte blocks), and is signed with msg_signature = SHA-1 of the token, timestamp, nonce
// and encrypted text, sorted and joined. The plain text is 16 random bytes, the message length (4 bytes,
// network order), the message and the receive id (the corp id).

#include <optional>
#include <string>
#include <string_view>

namespace tovalin::im {

struct WecomDecrypted {
    std::string message;
    std::string receive_id;
};

class WecomCallbackCrypto {
public:
    // Throws std::invalid_argument when the key does not decode to 32 bytes.
    WecomCallbackCrypto(std::string token, std::string_view encoding_aes_key);

    // Lower-case hexadecimal SHA-1 of the four texts sorted and joined.
    std::string signature(std::string_view timestamp, std::string_view nonce, std::string_view encrypted) const;
    // The message and its receive id; nullopt for text that is not a well-formed encrypted message.
    std::optional<WecomDecrypted> decrypt(std::string_view encrypted) const;
    // The Base64 text of `message` encrypted for `receive_id` (16 random bytes first; given for tests).
    std::string encrypt(std::string_view message, std::string_view receive_id, std::string_view random16 = {}) const;

private:
    std::string token_;
    std::string key_;  // 32 bytes
};

}  // namespace tovalin::im
