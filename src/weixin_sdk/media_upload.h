#pragma once
// Encrypted media: a file is encrypted with a fresh AES-128 key (ECB with PKCS#7 padding, the platform's
// format), posted to the media CDN at an address the bot interface hands out, then sent as a message
// whose single item points at the stored ciphertext and carries the key. The file is streamed from disk
// (hashed once, then encrypted block by block while it is sent), so its size is not bounded by memory.

#include <climits>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "utils/digest.h"
#include "weixin_sdk/types.h"

namespace tovalin::weixin {

class WeixinClient;

// How long the CDN may take to accept one file.
inline constexpr int CDN_UPLOAD_TIMEOUT_MS = 120000;

struct UploadResult {
    std::string filekey;              // a fresh UUID per file
    std::string aeskey;               // the 16 raw key bytes
    std::uint64_t file_size = 0;      // plain size
    std::uint64_t file_size_ciphertext = 0;
    std::string download_param;       // the upload address the interface gave
};

// Refused before a byte is read: the ciphertext size must fit the signed 64-bit lengths of the upload.
inline constexpr std::uint64_t MAX_UPLOAD_FILE_BYTES = static_cast<std::uint64_t>(INT64_MAX) - 16;

// AES-128-ECB with PKCS#7 padding over input given in pieces of any size. OpenSSL takes an int length,
// so each piece is fed in bounded blocks (ECB has no state across blocks to lose).
class AesEcbStream {
public:
    AesEcbStream(std::string_view key, bool encrypt);
    ~AesEcbStream();
    AesEcbStream(const AesEcbStream&) = delete;
    AesEcbStream& operator=(const AesEcbStream&) = delete;

    // Appends the output for `input` to `out`.
    void update(std::string_view input, std::string& out);
    // Appends the padding block (encrypting) or the last plain bytes (decrypting); throws WeixinError on
    // a wrong key or bad padding.
    void finish(std::string& out);

private:
    void* ctx_;
    bool encrypt_;
};

// Ciphertext size of `plain_size` bytes: always 1 to 16 bytes of padding.
constexpr std::uint64_t ciphertext_size(std::uint64_t plain_size) { return (plain_size / 16 + 1) * 16; }

// AES-128-ECB with PKCS#7 padding (always 1 to 16 bytes of padding).
std::string aes_128_ecb_encrypt(std::string_view plain, std::string_view key);
std::string aes_128_ecb_decrypt(std::string_view cipher, std::string_view key);
std::string md5_hex(std::string_view bytes);
using utils::base64_encode;

class MediaUploader {
public:
    explicit MediaUploader(WeixinClient& client) : client_(&client) {}

    // Raises WeixinError "File not found: {path}" before any request, WeixinError for a path that is no
    // regular file or a file over MAX_UPLOAD_FILE_BYTES (before reading it), WeixinError "Failed to get
    // upload URL" without an address, WeixinAPIError "CDN upload failed: {status}"; a transport failure of the
    // CDN post reaches the caller as the HTTP client's own error.
    boost::asio::awaitable<UploadResult> upload_file(std::filesystem::path file_path, std::string to_user_id,
                                                     int media_type = 3);
    boost::asio::awaitable<UploadResult> upload_image(std::filesystem::path image_path, std::string to_user_id);
    boost::asio::awaitable<UploadResult> upload_video(std::filesystem::path video_path, std::string to_user_id);

private:
    WeixinClient* client_;
};

// Each operation answers the client id of the last message it sent (the media message; a caption goes
// first as a text message of its own).
class MediaSender {
public:
    explicit MediaSender(WeixinClient& client) : client_(&client), uploader_(client) {}

    boost::asio::awaitable<std::string> send_image(std::string to_user_id, std::filesystem::path image_path,
                                                   std::string caption = "",
                                                   std::optional<std::string> context_token = std::nullopt,
                                                   std::optional<std::string> client_id = std::nullopt);
    boost::asio::awaitable<std::string> send_video(std::string to_user_id, std::filesystem::path video_path,
                                                   std::string caption = "",
                                                   std::optional<std::string> context_token = std::nullopt,
                                                   std::optional<std::string> client_id = std::nullopt);
    boost::asio::awaitable<std::string> send_file(std::string to_user_id, std::filesystem::path file_path,
                                                  std::string caption = "",
                                                  std::optional<std::string> context_token = std::nullopt,
                                                  std::optional<std::string> client_id = std::nullopt);
    // Sent unchanged: no transcoding happens here; never a caption.
    boost::asio::awaitable<std::string> send_voice(std::string to_user_id, std::filesystem::path voice_path,
                                                   std::int64_t duration_ms = 0,
                                                   std::optional<std::string> context_token = std::nullopt);

private:
    // `client_id`: the media message's identity (a caption gets one derived from it), the same on every
    // try of one send, so the platform drops a repeat; none: fresh ones.
    boost::asio::awaitable<std::string> send_item(std::string to_user_id, MessageItem item, std::string caption,
                                                  std::optional<std::string> context_token,
                                                  std::optional<std::string> client_id = std::nullopt);
    WeixinClient* client_;
    MediaUploader uploader_;
};

boost::asio::awaitable<std::string> send_image(WeixinClient& client, std::string to_user_id,
                                               std::filesystem::path image_path, std::string caption = "",
                                               std::optional<std::string> context_token = std::nullopt);
boost::asio::awaitable<std::string> send_video(WeixinClient& client, std::string to_user_id,
                                               std::filesystem::path video_path, std::string caption = "",
                                               std::optional<std::string> context_token = std::nullopt);
boost::asio::awaitable<std::string> send_file(WeixinClient& client, std::string to_user_id,
                                              std::filesystem::path file_path, std::string caption = "",
                                              std::optional<std::string> context_token = std::nullopt);
boost::asio::awaitable<std::string> send_voice(WeixinClient& client, std::string to_user_id,
                                               std::filesystem::path voice_path, std::int64_t duration_ms = 0,
                                               std::optional<std::string> context_token = std::nullopt);

}  // namespace tovalin::weixin
