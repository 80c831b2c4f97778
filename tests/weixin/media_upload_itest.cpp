/*
 * Sends media through WeixinClient, the free send functions and MediaUploader against a
 * FakeWeixinServer, then checks what reached it. A send asks for an upload address, posts the
 * encrypted file to the CDN route and finally sends a message that carries the key and a reference
 * to the upload. The tests read the recorded requests back by route and index, so the order of
 * sends within a test matters. Replies put in with enqueue are used up by the next request on that
 * route, and so have to be queued before the call they are meant for.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include <sys/stat.h>

#include <openssl/evp.h>

#include "support/base64_decode.h"
#include "support/fake_weixin_server.h"
#include "support/run_async.h"
#include "utils/text.h"
#include "weixin_sdk/client.h"
#include "weixin_sdk/media_upload.h"

namespace fs = std::filesystem;

namespace tovalin::weixin {
namespace {

using tovalin::test::unbase64;

using test::FakeWeixinServer;
using test::WeixinReply;
using test::run_async;

// Reads two digits at a time in base 16, so "0f" becomes the byte 15. An odd last digit is dropped
// by the loop bound, and a pair that does not start with a number makes std::stoi throw.
std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

std::string to_hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The bytes must be unsigned: where char is signed, 0xc4 would be negative and index before
    // the digit table. As it is, 0xc4 gives 12 and 4, hence "c4".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// GoogleTest builds a new fixture for each test, so recorded requests, queued replies and files do
// not carry over from one test to the next.
class MediaTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The uuid keeps test processes that run at the same time out of each other's directory,
        // which TearDown deletes with all its contents.
        dir_ = fs::temp_directory_path() / ("wx-media-" + utils::uuid4());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path file(const std::string& name, const std::string& content) {
        const auto p = dir_ / name;
        // The stream is a temporary that ends with this statement, so the content is flushed and
        // the file closed before the path is handed out.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    // Decrypts with the openssl command line tool instead of the SDK, so that a mistake shared by
    // the SDK's encryptor and decryptor would still show. The tool takes the key as hex and strips
    // the PKCS#7 padding itself.
    std::string run_openssl_decrypt(const std::string& cipher, const std::string& key) {
        const auto in = file("cipher.bin", cipher);
        const auto out = dir_ / "plain.bin";
        const std::string cmd = "openssl enc -d -aes-128-ecb -K " + to_hex(key) + " -in '" + in.string() + "' -out '" +
                                out.string() + "' 2>&1";
        // A key that does not fit normally leaves bad padding, which the tool reports with a
        // non-zero exit status.
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        std::ifstream f(out, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }

    FakeWeixinServer server_;
    fs::path dir_;
};

TEST(WeixinMediaCrypto, KnownAnswerAndPaddingSizes) {
    // The FIPS-197 AES-128 example; ECB with PKCS#7 then adds one whole padding block.
    const auto cipher = aes_128_ecb_encrypt(unhex("00112233445566778899aabbccddeeff"),
                                            unhex("000102030405060708090a0b0c0d0e0f"));
    ASSERT_EQ(cipher.size(), 32u);
    // Just the first block is compared with the published answer; the second one holds nothing but
    // encrypted padding.
    EXPECT_EQ(to_hex(cipher.substr(0, 16)), "69c4e0d86a7b0430d8cdb78070b4c55a");
    const std::string key(16, 'k');
    // Padding adds 1 to 16 bytes, so the size is 16 * (n / 16 + 1): 15 bytes fit in one block with
    // one byte of padding, while 16 bytes need a second block.
    for (auto [plain, expected] : {std::pair{0, 16}, {15, 16}, {16, 32}, {17, 32}, {100, 112}}) {
        SCOPED_TRACE(plain);
        const std::string data(static_cast<std::size_t>(plain), 'x');
        const auto c = aes_128_ecb_encrypt(data, key);
        EXPECT_EQ(c.size(), static_cast<std::size_t>(expected));
        EXPECT_EQ(aes_128_ecb_decrypt(c, key), data);
    }
    // The text is 17 bytes long, one more than a block, and has to be refused with an error
    // instead of being cut short.
    EXPECT_THROW(aes_128_ecb_decrypt("not a whole block", key), WeixinError);
    EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(MediaTest, EveryKindArrivesDecryptableWithTheSentKey) {
    WeixinClient client({.base_url = server_.base_url(), .token = "bot-token"});
    std::string binary;
    // The cast keeps the low 8 bits of i * 7. As 7 is odd, 256 steps in a row give every byte
    // value, so zero bytes and bytes above 127 are covered too.
    for (int i = 0; i < 1000; ++i) binary += static_cast<char>(i * 7);
    const auto image = file("pic.png", binary);
    // The sizes are picked around the block edge: 33 bytes is two blocks and one byte, 16 is
    // exactly one block and 0 is the empty file.
    const auto video = file("clip.mp4", binary.substr(0, 33));
    const auto doc = file("report 报告.pdf", std::string(16, 'z'));
    const auto voice = file("note.silk", "");

    struct Case { std::string kind; fs::path path; int media_type; int item_type; const char* item_key; };
    // The upload request and the message number the kinds differently: a video is 2 in the first
    // and 5 in the second, a voice note 4 and 3. Both numbers are listed so that a mix-up fails.
    const Case cases[] = {{"image", image, 1, 2, "image_item"}, {"video", video, 2, 5, "video_item"},
                          {"file", doc, 3, 4, "file_item"},     {"voice", voice, 4, 3, "voice_item"}};
    // The index i picks both the case and its requests. That works because each of these sends
    // makes one request per route; a caption would add a message and shift the later indexes.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.kind);
        std::string id;
        // The empty caption must not produce a text message of its own, or the message indexes
        // below would be off by one.
        if (c.kind == "image") id = run_async(client.send_image("u1", c.path.string(), "", std::string("ctx")));
        if (c.kind == "video") id = run_async(client.send_video("u1", c.path.string()));
        if (c.kind == "file") id = run_async(client.send_file("u1", c.path.string()));
        if (c.kind == "voice") id = run_async(client.send_voice("u1", c.path.string()));

        const auto address_req = server_.requests(FakeWeixinServer::kGetUploadUrl).at(i).json();
        const auto cdn = server_.requests(FakeWeixinServer::kCdnUpload).at(i);
        const auto sent = server_.requests(FakeWeixinServer::kSendMessage).at(i).json()["msg"];
        std::ifstream f(c.path, std::ios::binary);
        const std::string plain{std::istreambuf_iterator<char>(f), {}};

        EXPECT_EQ(address_req["media_type"], c.media_type);
        EXPECT_EQ(address_req["to_user_id"], "u1");
        EXPECT_EQ(address_req["rawsize"], plain.size());
        // rawsize and rawfilemd5 describe the plain file, but filesize is the length of the
        // ciphertext that is really posted.
        EXPECT_EQ(address_req["filesize"], cdn.body.size());
        EXPECT_EQ(address_req["rawfilemd5"], md5_hex(plain));
        EXPECT_TRUE(address_req["thumb_rawsize"].is_null());
        // For the four files this gives 1008, 48, 32 and 16 bytes.
        EXPECT_EQ(cdn.body.size(), 16 * (plain.size() / 16 + 1));
        // The CDN post carries the ciphertext and none of the bot interface's headers.
        EXPECT_EQ(cdn.method, "POST");
        EXPECT_EQ(cdn.header("Content-Type"), "application/octet-stream");
        // The client was built with a token, so its absence here shows that the token is held back
        // from the CDN and not merely unset.
        EXPECT_FALSE(cdn.header("Authorization"));
        EXPECT_FALSE(cdn.header("AuthorizationType"));
        // The file key ties the CDN post to the address request made just before it.
        EXPECT_EQ(cdn.query("filekey"), address_req["filekey"].get<std::string>());

        EXPECT_EQ(sent["client_id"], id);
        EXPECT_EQ(sent["item_list"].size(), 1u);
        const auto& item = sent["item_list"][0];
        EXPECT_EQ(item["type"], c.item_type);
        const auto& media = item[c.item_key]["media"];
        EXPECT_EQ(media["encrypt_type"], 1);
        // rfind with start position 0 can match only at the very beginning, so this is a "starts
        // with" test that does not search the rest of the string.
        EXPECT_EQ(media["encrypt_query_param"].get<std::string>().rfind(server_.url(FakeWeixinServer::kCdnUpload), 0), 0u);
        EXPECT_EQ(media["aes_key"], address_req["aeskey"]);
        const std::string key = unbase64(media["aes_key"].get<std::string>());
        // This is an ASSERT because decrypting with a key of another length would say nothing
        // about the upload.
        ASSERT_EQ(key.size(), 16u);
        const std::string decrypted = aes_128_ecb_decrypt(cdn.body, key);
        EXPECT_EQ(decrypted, plain);
        EXPECT_EQ(md5_hex(decrypted), address_req["rawfilemd5"]);
        // An item describes a single kind, so the entries of the four other kinds have to be null.
        for (const char* other : {"text_item", "image_item", "voice_item", "file_item", "video_item"}) {
            if (std::string(other) != c.item_key) {
                EXPECT_TRUE(item[other].is_null()) << other;
            }
        }
    }
    // The messages are in the order of the cases above: 0 is the image, 1 the video, 2 the file
    // and 3 the voice note.
    const auto msgs = server_.requests(FakeWeixinServer::kSendMessage);
    EXPECT_EQ(msgs[0].json()["msg"]["context_token"], "ctx");
    EXPECT_EQ(msgs[0].json()["msg"]["item_list"][0]["image_item"]["mid_size"],
              server_.requests(FakeWeixinServer::kCdnUpload)[0].body.size());
    // The video size counts ciphertext: 33 plain bytes become 48.
    EXPECT_EQ(msgs[1].json()["msg"]["item_list"][0]["video_item"]["video_size"], 48);
    const auto file_item = msgs[2].json()["msg"]["item_list"][0]["file_item"];
    EXPECT_EQ(file_item["file_name"], "report 报告.pdf");
    // Unlike the image and video sizes, this is the plain length: 16, where the ciphertext has 32
    // bytes.
    EXPECT_EQ(file_item["len"], "16");  // text, not a number
    EXPECT_EQ(file_item["md5"], md5_hex(std::string(16, 'z')));
    const auto voice_item = msgs[3].json()["msg"]["item_list"][0]["voice_item"];
    EXPECT_EQ(voice_item["encode_type"], 6);
    // send_voice was called without a duration, which is sent as 0.
    EXPECT_EQ(voice_item["playtime"], 0);
    EXPECT_EQ(server_.requests(FakeWeixinServer::kCdnUpload)[3].body.size(), 16u);  // an empty file: one padding block

    // An independent decryptor agrees.
    const auto key = unbase64(msgs[0].json()["msg"]["item_list"][0]["image_item"]["media"]["aes_key"].get<std::string>());
    EXPECT_EQ(run_openssl_decrypt(server_.requests(FakeWeixinServer::kCdnUpload)[0].body, key), binary);
}

TEST_F(MediaTest, CaptionGoesFirstAndTheMediaIdIsAnswered) {
    WeixinClient client({.base_url = server_.base_url()});
    const auto path = file("a.jpg", "jpeg-bytes");
    const auto id = run_async(send_image(client, "u", path, "look at this"));
    const auto all = server_.requests();
    std::vector<std::string> order;
    for (const auto& r : all) order.push_back(r.path);
    // The caption waits until the upload is done, which is why both messages come last.
    EXPECT_EQ(order, (std::vector<std::string>{FakeWeixinServer::kGetUploadUrl, FakeWeixinServer::kCdnUpload,
                                               FakeWeixinServer::kSendMessage, FakeWeixinServer::kSendMessage}));
    EXPECT_EQ(all[2].json()["msg"]["item_list"][0]["text_item"]["text"], "look at this");
    EXPECT_EQ(all[3].json()["msg"]["client_id"], id);
    // Each message has its own id, and the caller gets the one of the media message, not the
    // caption's.
    EXPECT_NE(all[2].json()["msg"]["client_id"], id);

    // The voice sender never sends a caption; a duration reaches playtime.
    run_async(send_voice(client, "u", path, 3200));
    EXPECT_EQ(server_.requests(FakeWeixinServer::kSendMessage).size(), 3u);
    EXPECT_EQ(server_.requests(FakeWeixinServer::kSendMessage)[2].json()["msg"]["item_list"][0]["voice_item"]["playtime"], 3200);
}

TEST_F(MediaTest, TwoUploadsOfOneFileUseFreshKeys) {
    WeixinClient client({.base_url = server_.base_url()});
    MediaUploader uploader(client);
    const auto path = file("same.bin", std::string(40, 'q'));
    const auto a = run_async(uploader.upload_file(path, "u"));
    const auto b = run_async(uploader.upload_file(path, "u"));
    // ECB uses no IV, so the same file under the same key would give the same ciphertext. Fresh
    // keys are what makes the two CDN bodies below differ.
    EXPECT_NE(a.aeskey, b.aeskey);
    EXPECT_NE(a.filekey, b.filekey);
    EXPECT_NE(server_.requests(FakeWeixinServer::kCdnUpload)[0].body, server_.requests(FakeWeixinServer::kCdnUpload)[1].body);
    EXPECT_EQ(a.file_size, 40u);
    // 40 bytes fill two blocks and half of a third: 16 * (40 / 16 + 1) = 48.
    EXPECT_EQ(a.file_size_ciphertext, 48u);
}

TEST_F(MediaTest, FailuresStopBeforeAnyMessage) {
    WeixinClient client({.base_url = server_.base_url()});
    const auto missing = dir_ / "nope.png";
    // The message and the code are both checked, which EXPECT_THROW alone cannot do; FAIL catches
    // the case where nothing is thrown.
    try {
        run_async(client.send_image("u", missing.string()));
        FAIL();
    } catch (const WeixinError& e) {
        EXPECT_EQ(std::string(e.what()), "File not found: " + missing.string());
        // No server answered, so the error carries no code.
        EXPECT_FALSE(e.code());
    }
    EXPECT_EQ(server_.request_count(), 0u);

    const auto path = file("x.bin", "data");
    // An empty upload_param counts as no address at all, even though the request itself succeeded.
    server_.enqueue(FakeWeixinServer::kGetUploadUrl, WeixinReply::json({{"upload_param", ""}}));
    EXPECT_THROW(
        {
            try {
                run_async(client.send_file("u", path.string()));
            } catch (const WeixinError& e) {
                EXPECT_STREQ(e.what(), "Failed to get upload URL");
                // Rethrown so that the surrounding EXPECT_THROW still sees the exception.
                throw;
            }
        },
        WeixinError);
    // The address comes from a server reply, so one with a file: scheme must be refused and not
    // opened.
    server_.enqueue(FakeWeixinServer::kGetUploadUrl, WeixinReply::json({{"upload_param", "file:///etc/passwd"}}));
    EXPECT_THROW(run_async(client.send_file("u", path.string())), WeixinError);

    server_.enqueue(FakeWeixinServer::kCdnUpload, WeixinReply::text("nope", 500));
    try {
        run_async(client.send_file("u", path.string(), "caption"));
        FAIL();
    } catch (const WeixinAPIError& e) {
        EXPECT_STREQ(e.what(), "CDN upload failed: 500");
        EXPECT_EQ(e.code(), 500);
    }
    EXPECT_EQ(server_.request_count(FakeWeixinServer::kSendMessage), 0u);  // not even the caption
}

// Peak resident memory since the last reset_peak_rss(), in bytes.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
std::uint64_t peak_rss() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The kernel gives the value in kB, hence the factor 1024. std::stoull skips the blanks in
        // front and stops at the unit, so "VmHWM:  2048 kB" gives 2097152.
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// Returns what the command writes to standard output, or an empty string if it cannot be started.
// Lines longer than the buffer arrive in pieces and are joined again.
std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

// A file past 2 GiB (where a single int length overflows) is streamed: hashed, then encrypted block by
// block while it is sent, with memory that does not grow with the file.
TEST_F(MediaTest, FileOverTwoGibIsStreamedAndDecryptsBack) {
    const auto path = dir_ / "big.bin";
    // 2147483665 bytes, which no signed 32-bit integer can hold. The 17 extra bytes also leave the
    // last block partly filled, and the ciphertext comes to 2^31 + 32 bytes.
    const std::uint64_t size = (std::uint64_t{1} << 31) + 17;
    {
        std::ofstream f(path, std::ios::binary);
        f << "start";
        // Seeking past the end leaves a gap that reads as zeros, and many file systems store no
        // data for it. The markers at the start, middle and end make lost or shifted parts change
        // the MD5.
        f.seekp(static_cast<std::streamoff>(std::uint64_t{1} << 30));
        f << "middle";
        f.seekp(static_cast<std::streamoff>(size - 3));
        f << "end";
    }
    ASSERT_EQ(fs::file_size(path), size);
    // md5sum prints the 32 hex digits first and the file name after them.
    const std::string expected_md5 = command_output("md5sum '" + path.string() + "'").substr(0, 32);

    std::unique_ptr<AesEcbStream> decrypt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md5(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr);
    std::uint64_t plain_bytes = 0;
    std::string plain;
    // Decrypts and hashes each piece as it arrives and then drops it. Keeping the pieces would
    // spoil the memory measurement, since the sink runs in the same process.
    test::StreamingCdnSink cdn([&](std::string_view piece) {
        plain.clear();
        decrypt->update(piece, plain);
        EVP_DigestUpdate(md5.get(), plain.data(), plain.size());
        plain_bytes += plain.size();
    });
    server_.route(FakeWeixinServer::kGetUploadUrl, [&](const test::WeixinRequest& request) {
        // The key is known only once the client asks for an address. That request comes before the
        // upload, so the decryptor exists when the first piece reaches the sink.
        decrypt = std::make_unique<AesEcbStream>(unbase64(request.json()["aeskey"].get<std::string>()), false);
        return WeixinReply::json({{"upload_param", cdn.url()}});
    });

    WeixinClient client({.base_url = server_.base_url(), .token = "tok"});
    MediaUploader uploader(client);
    // Resetting right before the upload keeps peaks from building the file and hashing it out of
    // the result.
    reset_peak_rss();
    const std::uint64_t before = peak_rss();
    const UploadResult result = run_async(uploader.upload_file(path, "u"));
    const std::uint64_t peak = peak_rss();

    plain.clear();
    // Any bytes that finish still yields have to be counted and hashed before the digest is
    // closed, or the total and the MD5 would miss the tail.
    decrypt->finish(plain);
    EVP_DigestUpdate(md5.get(), plain.data(), plain.size());
    plain_bytes += plain.size();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(md5.get(), digest, &length);

    EXPECT_EQ(result.file_size, size);
    EXPECT_EQ(result.file_size_ciphertext, ciphertext_size(size));
    EXPECT_EQ(cdn.last_content_length(), ciphertext_size(size));
    EXPECT_EQ(cdn.bytes_received(), ciphertext_size(size));
    EXPECT_EQ(plain_bytes, size);
    EXPECT_EQ(to_hex(std::string_view(reinterpret_cast<const char*>(digest), length)), expected_md5);
    const auto request = server_.requests(FakeWeixinServer::kGetUploadUrl).at(0).json();
    EXPECT_EQ(request["rawfilemd5"], expected_md5);
    EXPECT_EQ(request["rawsize"].get<std::uint64_t>(), size);
    EXPECT_EQ(request["filesize"].get<std::uint64_t>(), ciphertext_size(size));
    // The limit is 256 MiB, far below the file size, so holding the whole file in memory would
    // fail. std::min keeps the unsigned difference at 0 if the peak should come out below the
    // starting value.
    EXPECT_LT(peak - std::min(peak, before), 256u << 20) << "peak resident memory grew by " << (peak - before);
}

TEST_F(MediaTest, PathsThatAreNoRegularFileAreRefusedWithoutBlocking) {
    const auto fifo = dir_ / "pipe.png";
    // Opening a FIFO for reading normally waits until someone opens it for writing, and nobody
    // does here. The kind of file must therefore be checked before it is opened, or the test would
    // hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    WeixinClient client({.base_url = server_.base_url()});
    for (const fs::path& path : {fifo, dir_}) {
        SCOPED_TRACE(path.string());
        try {
            run_async(client.send_image("u", path.string()));
            FAIL();
        } catch (const WeixinError& e) {
            EXPECT_EQ(std::string(e.what()), "Not a regular file: " + path.string());
        }
    }
    // Both paths are turned down before the first request goes out.
    EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace tovalin::weixin
