/*
 * Encrypts a local file with AES-128-ECB under a fresh random key, posts the ciphertext to an
 * address obtained from the client, and sends chat messages that refer to the uploaded media. An
 * upload reads the file twice through one descriptor: first to hash and count it, then to encrypt
 * it while the HTTP request pulls the body, so the whole file is never held in memory. The sending
 * methods wait for the upload, copy its key, address and sizes into a message item, and pass that
 * to a shared step that sends the caption and then the media. The free functions at the end do the
 * same with a temporary sender.
 */
#include "weixin_sdk/media_upload.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "utils/net/http_client.h"
#include "utils/digest.h"
#include "utils/file_io.h"
#include "utils/text.h"
#include "weixin_sdk/client.h"
#include "weixin_sdk/exceptions.h"
#include "weixin_sdk/log.h"

namespace tovalin::weixin {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

auto upload_log() { return sdk_logger("media_upload"); }

// Pieces handed to OpenSSL at once: its lengths are int, and a bounded block keeps buffers small.
constexpr std::size_t kCipherBlock = 1u << 20;
// Bytes read from the file at once while hashing and while encrypting for the upload.
constexpr std::size_t kReadBlock = 1u << 18;

// A regular file opened for reading; anything else (a FIFO, a device, a folder) is refused without
// blocking on it.
utils::FileDescriptor open_regular(const fs::path& path, std::uint64_t& size) {
    // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer. A folder
    // also opens read-only without error, so the refusal comes from the S_ISREG test below.
    utils::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    struct stat st {};
    // The check runs on the open descriptor rather than the path, so type and size belong to the
    // very file that will be read, even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    }
    if (!S_ISREG(st.st_mode)) throw WeixinError("Not a regular file: " + path.string());
    size = static_cast<std::uint64_t>(st.st_size);
    return fd;
}

// Reads at an explicit offset and leaves the descriptor's own position alone, so hashing and
// encrypting can share one descriptor without seeking back. The result may be shorter than asked,
// and 0 means the end of the file; callers must loop. A read interrupted by a signal is retried.
std::size_t read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset, const fs::path& path) {
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    }
}

// The size is the number of bytes that went into the hash, which can differ from what fstat
// reported when the file was opened.
struct FileDigest {
    std::string md5;
    std::uint64_t size = 0;
};

// Hashes from offset 0 to the end of the file, with out.size serving both as the byte count and as
// the next read offset. An empty file gives size 0 and the MD5 of no data.
FileDigest md5_of_file(int fd, const fs::path& path) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) throw WeixinError("cannot set up MD5");
    std::string buffer(kReadBlock, '\0');
    FileDigest out;
    for (;;) {
        const std::size_t n = read_at(fd, buffer.data(), buffer.size(), out.size, path);
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), n);
        out.size += n;
    }
    // The buffer fits OpenSSL's largest digest; length comes back as 16 for MD5, which makes 32
    // hex digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    out.md5 = utils::to_hex(digest, length);
    return out;
}

// The upload body: the file encrypted block by block as curl asks for it (on the uploading loop).
// The file must still hold exactly the bytes that were hashed; one that grew or shrank in between
// aborts the upload rather than sending a ciphertext that does not match the announced sizes.
class EncryptedFileSource {
public:
    // plain_size must be the count returned by md5_of_file for this same descriptor, since refill
    // compares the file with it. The source takes over the descriptor and closes it when
    // destroyed.
    EncryptedFileSource(utils::FileDescriptor fd, fs::path path, std::string_view key, std::uint64_t plain_size)
        : fd_(std::move(fd)), path_(std::move(path)), cipher_(key, true), plain_size_(plain_size) {
        plain_.resize(kReadBlock);
    }

    // Hands out ciphertext left over from the last refill, and refills only when that is used up.
    // The loop is needed because a refill can yield nothing: for a 5-byte file the first one only
    // stores the bytes in the cipher, and the second produces the single 16-byte padded block.
    // Returns 0 once the final block has been handed out.
    std::size_t read(char* buffer, std::size_t size) {
        while (pending_pos_ == pending_.size() && !finished_) refill();
        const std::size_t n = std::min(size, pending_.size() - pending_pos_);
        std::memcpy(buffer, pending_.data() + pending_pos_, n);
        pending_pos_ += n;
        return n;
    }

private:
    // Replaces pending_ with the ciphertext of the next piece. For 300000 bytes the calls ask for
    // 262144, then 37857 and get 37856, then 1 and get 0, which ends the stream. The subtraction
    // below cannot wrap, because an offset_ beyond plain_size_ throws before another call.
    void refill() {
        pending_.clear();
        pending_pos_ = 0;
        // One byte past the hashed size shows a file that grew.
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(plain_.size(), plain_size_ - offset_ + 1));
        const std::size_t n = read_at(fd_.get(), plain_.data(), want, offset_, path_);
        offset_ += n;
        // The first test catches a file that grew, the second one that ended early. A short read
        // in the middle is neither and simply continues at the new offset.
        if (offset_ > plain_size_ || (n == 0 && offset_ != plain_size_)) {
            throw WeixinError("File changed while uploading: " + path_.string());
        }
        // The end is accepted only here, with offset_ equal to plain_size_. The padding block must
        // be added exactly once, so finished_ stops read from refilling again.
        if (n == 0) {
            cipher_.finish(pending_);
            finished_ = true;
            return;
        }
        cipher_.update(std::string_view(plain_.data(), n), pending_);
    }

    utils::FileDescriptor fd_;
    fs::path path_;
    AesEcbStream cipher_;
    std::uint64_t plain_size_;
    // Plaintext bytes read so far, and so the position of the next read.
    std::uint64_t offset_ = 0;
    std::string plain_;
    // Ciphertext not yet handed out; the bytes before pending_pos_ are already delivered.
    std::string pending_;
    std::size_t pending_pos_ = 0;
    bool finished_ = false;
};

// Runs one whole buffer through a fresh stream in either direction. The extra 16 bytes reserved
// cover the padding, which adds a full block when the input is already a multiple of 16: 32 bytes
// encrypt to 48.
std::string run_cipher(std::string_view input, std::string_view key, bool encrypt) {
    AesEcbStream stream(key, encrypt);
    std::string out;
    out.reserve(input.size() + 16);
    stream.update(input, out);
    stream.finish(out);
    return out;
}

std::string file_md5(const fs::path& path) {
    std::uint64_t size = 0;
    const utils::FileDescriptor fd = open_regular(path, size);
    return md5_of_file(fd.get(), path).md5;
}

// The raw key travels as base64 here, the same form upload_file puts in its request for the upload
// address.
CDNMedia media_of(const UploadResult& upload) {
    return CDNMedia{upload.download_param, base64_encode(upload.aeskey), 1};
}

// The match is case-sensitive and looks only at the scheme, not at the host or the rest of the
// address.
bool is_http_address(std::string_view address) {
    return address.starts_with("http://") || address.starts_with("https://");
}

}  // namespace

// OpenSSL takes the key as a bare pointer and reads 16 bytes from it, so the length has to be
// checked first. ECB uses no IV, hence the null argument after the key.
AesEcbStream::AesEcbStream(std::string_view key, bool encrypt) : ctx_(nullptr), encrypt_(encrypt) {
    if (key.size() != 16) throw WeixinError("AES-128 needs a 16-byte key");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx || EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  nullptr, encrypt ? 1 : 0) != 1) {
        // A constructor that throws never gets its destructor run, so the context must be freed
        // here. Freeing null is harmless when the allocation itself failed.
        EVP_CIPHER_CTX_free(ctx);
        throw WeixinError("cannot set up AES-128-ECB");
    }
    ctx_ = ctx;
}

AesEcbStream::~AesEcbStream() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

// Appends to out and keeps what it already holds. Bytes that do not fill a block stay in the
// context: encrypting 20 bytes appends 16 and holds back 4 for the next update or finish.
// Decryption also holds back the last full block, since it may carry the padding.
void AesEcbStream::update(std::string_view input, std::string& out) {
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
    while (!input.empty()) {
        const std::size_t n = std::min(input.size(), kCipherBlock);
        const std::size_t at = out.size();
        // OpenSSL may write up to one block more than it was given, because of bytes held from an
        // earlier call. The string is grown for that worst case and then cut to the count actually
        // written.
        out.resize(at + n + 16);
        int written = 0;
        if (EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data() + at), &written,
                             reinterpret_cast<const unsigned char*>(input.data()), static_cast<int>(n)) != 1) {
            throw WeixinError(encrypt_ ? "AES encryption failed" : "AES decryption failed (wrong key or padding)");
        }
        out.resize(at + static_cast<std::size_t>(written));
        input.remove_prefix(n);
    }
}

// Call once, after the last update. Encryption appends the padded last block, so even empty input
// gives 16 bytes. Decryption checks and strips the padding here, so a wrong key usually shows up
// only at this point, after update has already appended output; that output must be discarded on a
// throw.
void AesEcbStream::finish(std::string& out) {
    const std::size_t at = out.size();
    out.resize(at + 16);
    int written = 0;
    if (EVP_CipherFinal_ex(static_cast<EVP_CIPHER_CTX*>(ctx_), reinterpret_cast<unsigned char*>(out.data() + at),
                           &written) != 1) {
        throw WeixinError(encrypt_ ? "AES encryption failed" : "AES decryption failed (wrong key or padding)");
    }
    out.resize(at + static_cast<std::size_t>(written));
}

std::string aes_128_ecb_encrypt(std::string_view plain, std::string_view key) { return run_cipher(plain, key, true); }

std::string aes_128_ecb_decrypt(std::string_view cipher, std::string_view key) { return run_cipher(cipher, key, false); }

std::string md5_hex(std::string_view bytes) { return utils::md5_hex(bytes); }

// Order matters: hash and count the file, create the key, ask for an address with those figures,
// then post. Failures are thrown, and a result is returned only after the server answered 200.
asio::awaitable<UploadResult> MediaUploader::upload_file(fs::path file_path, std::string to_user_id, int media_type) {
    std::error_code ec;
    if (!fs::exists(file_path, ec)) throw WeixinError("File not found: " + file_path.string());

    std::uint64_t announced_size = 0;
    utils::FileDescriptor fd = open_regular(file_path, announced_size);
    // Rejects an oversized file before spending time on hashing it. The same limit is applied
    // again to the bytes really read, as the file may have grown since it was opened.
    if (announced_size > MAX_UPLOAD_FILE_BYTES) {
        throw WeixinError(fmt::format("File too large to upload: {} ({} bytes)", file_path.string(), announced_size));
    }
    const FileDigest digest = md5_of_file(fd.get(), file_path);
    if (digest.size > MAX_UPLOAD_FILE_BYTES) {
        throw WeixinError(fmt::format("File too large to upload: {} ({} bytes)", file_path.string(), digest.size));
    }
    std::string key(16, '\0');
    try {
        utils::secure_random_bytes(reinterpret_cast<unsigned char*>(key.data()), key.size());
    } catch (const std::runtime_error&) {
        throw WeixinError("secure random source unavailable");
    }

    UploadResult result;
    result.filekey = utils::uuid4();
    result.aeskey = key;
    result.file_size = digest.size;
    // This must equal what the cipher will emit, padding included, because it is both announced in
    // the request and given as the body length. A file of 300000 bytes becomes 300016.
    result.file_size_ciphertext = ciphertext_size(digest.size);

    GetUploadUrlReq req;
    req.filekey = result.filekey;
    req.media_type = media_type;
    req.to_user_id = to_user_id;
    req.rawsize = result.file_size;
    req.rawfilemd5 = digest.md5;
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
    // The closure shares ownership of the source, so the descriptor and cipher state live as long
    // as the request keeps the callback. The source can be read through only once, as neither its
    // offset nor its cipher state is ever rewound.
    auto source = std::make_shared<EncryptedFileSource>(std::move(fd), file_path, key, result.file_size);
    post.body_source = [source](char* buffer, std::size_t size) { return source->read(buffer, size); };
    post.body_source_size = result.file_size_ciphertext;
    post.connect_timeout = std::chrono::milliseconds(CDN_UPLOAD_TIMEOUT_MS);
    post.idle_timeout = std::chrono::milliseconds(0);
    post.total_timeout = std::chrono::milliseconds(CDN_UPLOAD_TIMEOUT_MS);
    const net::HttpResponse response = co_await net::request(std::move(post));
    // Any other status fails the upload, including other 2xx codes.
    if (response.status != 200) {
        throw WeixinAPIError(fmt::format("CDN upload failed: {}", response.status), response.status);
    }
    SPDLOG_LOGGER_INFO(upload_log(), "Uploaded file {} ({} bytes)", result.filekey, result.file_size);
    co_return result;
}

asio::awaitable<UploadResult> MediaUploader::upload_image(fs::path image_path, std::string to_user_id) {
    co_return co_await upload_file(std::move(image_path), std::move(to_user_id), 1);
}

asio::awaitable<UploadResult> MediaUploader::upload_video(fs::path video_path, std::string to_user_id) {
    co_return co_await upload_file(std::move(video_path), std::move(to_user_id), 2);
}

// Sends a non-empty caption as a separate text message ahead of the media. A caption that fails to
// send throws before the media goes out, while a failing media message leaves the caption already
// sent. The returned id is the media message's, not the caption's.
asio::awaitable<std::string> MediaSender::send_item(std::string to_user_id, MessageItem item, std::string caption,
                                                    std::optional<std::string> context_token,
                                                    std::optional<std::string> client_id) {
    std::string last_client_id;
    if (!caption.empty()) {
        std::optional<std::string> caption_id;
        // The two messages need distinct ids, so a caller's id "abc" gives "abc-caption" for the
        // text and stays "abc" for the media. Without an id, the caption is sent with none given.
        if (client_id && !client_id->empty()) caption_id = *client_id + "-caption";
        last_client_id = co_await client_->send_text(to_user_id, caption, context_token, std::move(caption_id));
    }
    WeixinMessage msg = WeixinClient::build_outgoing(to_user_id, std::move(item), context_token, std::move(client_id));
    // Has to be read before msg is moved into the request.
    last_client_id = msg.client_id.get<std::string>();
    SendMessageReq req{std::move(msg)};
    co_await client_->send_message(std::move(req));
    co_return last_client_id;
}

// The upload finishes before anything is sent, so a failed upload leaves the chat without even the
// caption. to_user_id is copied into the upload because send_item still needs it.
asio::awaitable<std::string> MediaSender::send_image(std::string to_user_id, fs::path image_path, std::string caption,
                                                     std::optional<std::string> context_token,
                                                     std::optional<std::string> client_id) {
    const UploadResult upload = co_await uploader_.upload_image(std::move(image_path), to_user_id);
    MessageItem item;
    item.type = enum_value(MessageItemType::IMAGE);
    ImageItem image;
    image.media = media_of(upload);
    // Counts the encrypted bytes, as video_size does for a video; send_file reports the plain size
    // instead.
    image.mid_size = upload.file_size_ciphertext;
    item.image_item = std::move(image);
    co_return co_await send_item(std::move(to_user_id), std::move(item), std::move(caption), std::move(context_token),
                                std::move(client_id));
}

asio::awaitable<std::string> MediaSender::send_video(std::string to_user_id, fs::path video_path, std::string caption,
                                                     std::optional<std::string> context_token,
                                                     std::optional<std::string> client_id) {
    const UploadResult upload = co_await uploader_.upload_video(std::move(video_path), to_user_id);
    MessageItem item;
    item.type = enum_value(MessageItemType::VIDEO);
    VideoItem video;
    video.media = media_of(upload);
    video.video_size = upload.file_size_ciphertext;
    item.video_item = std::move(video);
    co_return co_await send_item(std::move(to_user_id), std::move(item), std::move(caption), std::move(context_token),
                                std::move(client_id));
}

asio::awaitable<std::string> MediaSender::send_file(std::string to_user_id, fs::path file_path, std::string caption,
                                                    std::optional<std::string> context_token,
                                                    std::optional<std::string> client_id) {
    // file_path is copied, not moved, because the name and the digest below are taken from it
    // after the upload. The file must therefore still be readable at that path once the upload is
    // done.
    const UploadResult upload = co_await uploader_.upload_file(file_path, to_user_id, 3);
    MessageItem item;
    item.type = enum_value(MessageItemType::FILE);
    FileItem file;
    file.media = media_of(upload);
    file.file_name = file_path.filename().string();
    file.md5 = file_md5(file_path);
    // The length is the size before encryption, written as decimal text.
    file.len = std::to_string(upload.file_size);
    item.file_item = std::move(file);
    co_return co_await send_item(std::move(to_user_id), std::move(item), std::move(caption), std::move(context_token),
                                std::move(client_id));
}

// duration_ms is passed on as the caller gave it; nothing here measures the audio or checks its
// format.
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
    // The empty caption makes send_item skip the text message, so a voice message goes out alone.
    co_return co_await send_item(std::move(to_user_id), std::move(item), "", std::move(context_token));
}

// The sender lives in this coroutine's frame, so the inner call has to be awaited here; returning
// its awaitable directly would destroy the sender first. The client is held by reference and must
// outlive the operation. The same holds for the three functions below.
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
