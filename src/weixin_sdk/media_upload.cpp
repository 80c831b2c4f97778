#include "weixin_sdk/media_upload.h"

#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "utils/net/http_client.h"
#include "utils/digest.h"
#include "utils/text.h"
#include "weixin_sdk/client.h"
#include "weixin_sdk/exceptions.h"
#include "weixin_sdk/log.h"

namespace tovalin::weixin {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

auto logger() { return sdk_logger("media_upload"); }

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string run_cipher(std::string_view input, std::string_view key, bool encrypt) {
    if (key.size() != 16) throw WeixinError("AES-128 needs a 16-byte key");
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()), nullptr, encrypt ? 1 : 0) != 1) {
        throw WeixinError("cannot set up AES-128-ECB");
    }
    std::string out(input.size() + 16, '\0');
    int written = 0, final_written = 0;
    if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                         reinterpret_cast<const unsigned char*>(input.data()), static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written, &final_written) != 1) {
        throw WeixinError(encrypt ? "AES encryption failed" : "AES decryption failed (wrong key or padding)");
    }
    out.resize(static_cast<std::size_t>(written + final_written));
    return out;
}

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    return data;
}

CDNMedia media_of(const UploadResult& upload) {
    return CDNMedia{upload.download_param, base64_encode(upload.aeskey), 1};
}

bool is_http_address(std::string_view address) {
    return address.starts_with("http://") || address.starts_with("https://");
}

}  // namespace

std::string aes_128_ecb_encrypt(std::string_view plain, std::string_view key) { return run_cipher(plain, key, true); }

std::string aes_128_ecb_decrypt(std::string_view cipher, std::string_view key) { return run_cipher(cipher, key, false); }

std::string md5_hex(std::string_view bytes) { return utils::md5_hex(bytes); }

std::string base64_encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

asio::awaitable<UploadResult> MediaUploader::upload_file(fs::path file_path, std::string to_user_id, int media_type) {
    std::error_code ec;
    if (!fs::exists(file_path, ec)) throw WeixinError("File not found: " + file_path.string());

    const std::string plain = read_whole(file_path);
    std::string key(16, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), 16) != 1) {
        throw WeixinError("secure random source unavailable");
    }
    const std::string cipher = aes_128_ecb_encrypt(plain, key);

    UploadResult result;
    result.filekey = utils::uuid4();
    result.aeskey = key;
    result.file_size = plain.size();
    result.file_size_ciphertext = cipher.size();

    GetUploadUrlReq req;
    req.filekey = result.filekey;
    req.media_type = media_type;
    req.to_user_id = to_user_id;
    req.rawsize = result.file_size;
    req.rawfilemd5 = md5_hex(plain);
    req.filesize = result.file_size_ciphertext;
    req.aeskey = base64_encode(key);
    const GetUploadUrlResp address = co_await client_->get_upload_url(std::move(req));

    const auto upload_param = as_string(address.upload_param);
    if (!upload_param || upload_param->empty()) throw WeixinError("Failed to get upload URL");
    // The address comes from the peer: only a web address may receive the file.
    if (!is_http_address(*upload_param)) throw WeixinError("Upload address is not an http or https address");
    result.download_param = *upload_param;

    net::HttpRequest post;
    post.method = "POST";
    post.url = *upload_param;
    post.headers = {{"Content-Type", "application/octet-stream"}};
    post.body = cipher;
    post.connect_timeout = std::chrono::milliseconds(CDN_UPLOAD_TIMEOUT_MS);
    post.idle_timeout = std::chrono::milliseconds(0);
    post.total_timeout = std::chrono::milliseconds(CDN_UPLOAD_TIMEOUT_MS);
    const net::HttpResponse response = co_await net::request(std::move(post));
    if (response.status != 200) {
        throw WeixinAPIError(fmt::format("CDN upload failed: {}", response.status), response.status);
    }
    SPDLOG_LOGGER_INFO(logger(), "Uploaded file {} ({} bytes)", result.filekey, result.file_size);
    co_return result;
}

asio::awaitable<UploadResult> MediaUploader::upload_image(fs::path image_path, std::string to_user_id) {
    co_return co_await upload_file(std::move(image_path), std::move(to_user_id), 1);
}

asio::awaitable<UploadResult> MediaUploader::upload_video(fs::path video_path, std::string to_user_id) {
    co_return co_await upload_file(std::move(video_path), std::move(to_user_id), 2);
}

asio::awaitable<std::string> MediaSender::send_item(std::string to_user_id, MessageItem item, std::string caption,
                                                    std::optional<std::string> context_token) {
    std::string last_client_id;
    if (!caption.empty()) last_client_id = co_await client_->send_text(to_user_id, caption, context_token);
    WeixinMessage msg = WeixinClient::build_outgoing(to_user_id, std::move(item), context_token);
    last_client_id = msg.client_id.get<std::string>();
    SendMessageReq req{std::move(msg)};
    co_await client_->send_message(std::move(req));
    co_return last_client_id;
}

asio::awaitable<std::string> MediaSender::send_image(std::string to_user_id, fs::path image_path, std::string caption,
                                                     std::optional<std::string> context_token) {
    const UploadResult upload = co_await uploader_.upload_image(std::move(image_path), to_user_id);
    MessageItem item;
    item.type = enum_value(MessageItemType::IMAGE);
    ImageItem image;
    image.media = media_of(upload);
    image.mid_size = upload.file_size_ciphertext;
    item.image_item = std::move(image);
    co_return co_await send_item(std::move(to_user_id), std::move(item), std::move(caption), std::move(context_token));
}

asio::awaitable<std::string> MediaSender::send_video(std::string to_user_id, fs::path video_path, std::string caption,
                                                     std::optional<std::string> context_token) {
    const UploadResult upload = co_await uploader_.upload_video(std::move(video_path), to_user_id);
    MessageItem item;
    item.type = enum_value(MessageItemType::VIDEO);
    VideoItem video;
    video.media = media_of(upload);
    video.video_size = upload.file_size_ciphertext;
    item.video_item = std::move(video);
    co_return co_await send_item(std::move(to_user_id), std::move(item), std::move(caption), std::move(context_token));
}

asio::awaitable<std::string> MediaSender::send_file(std::string to_user_id, fs::path file_path, std::string caption,
                                                    std::optional<std::string> context_token) {
    const UploadResult upload = co_await uploader_.upload_file(file_path, to_user_id, 3);
    MessageItem item;
    item.type = enum_value(MessageItemType::FILE);
    FileItem file;
    file.media = media_of(upload);
    file.file_name = file_path.filename().string();
    file.md5 = md5_hex(read_whole(file_path));
    file.len = std::to_string(upload.file_size);
    item.file_item = std::move(file);
    co_return co_await send_item(std::move(to_user_id), std::move(item), std::move(caption), std::move(context_token));
}

asio::awaitable<std::string> MediaSender::send_voice(std::string to_user_id, fs::path voice_path,
                                                     std::int64_t duration_ms,
                                                     std::optional<std::string> context_token) {
    const UploadResult upload = co_await uploader_.upload_file(std::move(voice_path), to_user_id, 4);
    MessageItem item;
    item.type = enum_value(MessageItemType::VOICE);
    VoiceItem voice;
    voice.media = media_of(upload);
    voice.encode_type = 6;
    voice.playtime = duration_ms;
    item.voice_item = std::move(voice);
    co_return co_await send_item(std::move(to_user_id), std::move(item), "", std::move(context_token));
}

asio::awaitable<std::string> send_image(WeixinClient& client, std::string to_user_id, fs::path image_path,
                                        std::string caption, std::optional<std::string> context_token) {
    MediaSender sender(client);
    co_return co_await sender.send_image(std::move(to_user_id), std::move(image_path), std::move(caption),
                                         std::move(context_token));
}

asio::awaitable<std::string> send_video(WeixinClient& client, std::string to_user_id, fs::path video_path,
                                        std::string caption, std::optional<std::string> context_token) {
    MediaSender sender(client);
    co_return co_await sender.send_video(std::move(to_user_id), std::move(video_path), std::move(caption),
                                         std::move(context_token));
}

asio::awaitable<std::string> send_file(WeixinClient& client, std::string to_user_id, fs::path file_path,
                                       std::string caption, std::optional<std::string> context_token) {
    MediaSender sender(client);
    co_return co_await sender.send_file(std::move(to_user_id), std::move(file_path), std::move(caption),
                                        std::move(context_token));
}

asio::awaitable<std::string> send_voice(WeixinClient& client, std::string to_user_id, fs::path voice_path,
                                        std::int64_t duration_ms, std::optional<std::string> context_token) {
    MediaSender sender(client);
    co_return co_await sender.send_voice(std::move(to_user_id), std::move(voice_path), duration_ms,
                                         std::move(context_token));
}

}  // namespace tovalin::weixin
