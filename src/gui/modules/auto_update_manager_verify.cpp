/*
 * Decides whether a downloaded package matches its offered checksum and, when a key is pinned, its
 * Ed25519 signature. verify_package asks digests_needed which hashes matter, reads the file once
 * through a PackageDigester and hands the result to verify_digests, which holds the accept and
 * refuse rules. A caller that fed a PackageDigester itself can go straight to verify_digests.
 * Either way the digests must cover what digests_needed names for the same checksum and key, or
 * the check refuses.
 */
#include "gui/modules/auto_update_manager_verify.h"

#include <cstdio>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "utils/digest.h"
#include "utils/text.h"

namespace tovalin::gui {
namespace {

struct MdDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using Md = std::unique_ptr<EVP_MD_CTX, MdDeleter>;

// Null when the context cannot be made or initialised. PackageDigester then treats that digest as
// not wanted, so its text stays empty and verify_digests refuses instead of comparing.
Md start(const EVP_MD* md) {
    Md ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return nullptr;
    return ctx;
}

// Gives raw bytes, not hex, with the length OpenSSL reports (16 for MD5, 64 for SHA-512).
// Finalising ends the context, so each one can be finished only once.
std::string finish_digest(EVP_MD_CTX* ctx) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
    return std::string(reinterpret_cast<const char*>(out), len);
}

bool is_hex(const std::string& text) {
    for (char c : text) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!ok) return false;
    }
    return true;
}

// Checks the decoded sizes first (32 bytes for a raw Ed25519 key, 64 for a signature), so
// malformed input gets its own reason. `reason` is written only on failure.
bool signature_verifies(const std::string& message, const std::string& signature_b64, const std::string& key_b64,
                        std::string& reason) {
    auto key_raw = base64_decode(key_b64);
    if (!key_raw || key_raw->size() != 32) {
        reason = "pinned public key is not a base64 Ed25519 key";
        return false;
    }
    auto signature = base64_decode(signature_b64);
    if (!signature || signature->size() != 64) {
        reason = "signature is not a base64 Ed25519 signature";
        return false;
    }
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key_raw->data()), key_raw->size()));
    Md ctx(EVP_MD_CTX_new());
    // The digest argument stays null because Ed25519 does its own hashing; naming one here makes
    // the initialisation fail.
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        reason = "cannot load the pinned public key";
        return false;
    }
    const int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                                    signature->size(), reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size());
    // OpenSSL answers 0 for a mismatch and may answer a negative value for other errors, so only 1
    // counts as verified.
    if (rc != 1) {
        reason = "signature does not verify";
        return false;
    }
    return true;
}

}  // namespace

// These bytes are the signed message itself: any change to the wording, the line order or the
// final newline invalidates existing signatures. Lower-casing the digest makes either hex case
// give the same statement.
std::string release_statement(const ReleaseFacts& release, std::string_view sha256_hex) {
    return "tovalin-r update\nversion: " + release.version + "\nplatform: " + release.platform +
           "\nsha256: " + utils::ascii_lower(sha256_hex) + "\n";
}

std::optional<std::string> base64_decode(const std::string& text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    // EVP_DecodeBlock trims surrounding whitespace by itself, so the strict alphabet has to be
    // enforced before it is called.
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/' || c == '=';
        if (!ok) return std::nullopt;
    }
    // Every 4 characters become 3 bytes. A 44-character key ending in "=" decodes to 33 bytes and
    // is cut to 32; an 88-character signature ending in "==" decodes to 66 and is cut to 64.
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts padding as zero bytes.
    if (text.ends_with("==")) size -= 2;
    else if (text.ends_with("=")) size -= 1;
    out.resize(size);
    return out;
}

struct PackageDigester::Impl {
    struct Slot {
        unsigned bit;
        const EVP_MD* md;
        Md ctx;
    };
    // finish() picks the slots by position, so this order must stay MD5, SHA-1, SHA-256, SHA-512.
    Slot slots[4] = {{FileDigests::kMd5, EVP_md5(), nullptr},
                     {FileDigests::kSha1, EVP_sha1(), nullptr},
                     {FileDigests::kSha256, EVP_sha256(), nullptr},
                     {FileDigests::kSha512, EVP_sha512(), nullptr}};
};

PackageDigester::PackageDigester(unsigned wanted) : impl_(std::make_unique<Impl>()) {
    for (auto& slot : impl_->slots) {
        // A slot that was not asked for keeps a null context, which update() and finish() skip.
        if (wanted & slot.bit) slot.ctx = start(slot.md);
    }
}

PackageDigester::~PackageDigester() = default;

void PackageDigester::update(const char* data, std::size_t size) {
    for (auto& slot : impl_->slots) {
        if (slot.ctx) EVP_DigestUpdate(slot.ctx.get(), data, size);
    }
}

// Adds to whatever was fed before; nothing is reset. After a read error part of the file has
// already been hashed, so the digester no longer stands for any whole file.
bool PackageDigester::update_from_file(const std::filesystem::path& path, std::string* error) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        if (error) *error = "cannot open '" + path.string() + "'";
        return false;
    }
    std::vector<char> block(8192);
    for (;;) {
        const std::size_t n = std::fread(block.data(), 1, block.size(), file.get());
        if (n > 0) update(block.data(), n);
        // A short read means end of file or an error, and ferror tells them apart. A file of
        // exactly 16384 bytes takes a third read that returns 0.
        if (n < block.size()) {
            if (std::ferror(file.get())) {
                if (error) *error = "cannot read '" + path.string() + "'";
                return false;
            }
            return true;
        }
    }
}

// Call once, after the last update(), since it finalises the contexts.
FileDigests PackageDigester::finish() {
    auto& s = impl_->slots;
    FileDigests d;
    if (s[0].ctx) d.md5 = utils::to_hex(finish_digest(s[0].ctx.get()));
    if (s[1].ctx) d.sha1 = utils::to_hex(finish_digest(s[1].ctx.get()));
    if (s[2].ctx) {
        d.sha256 = utils::to_hex(finish_digest(s[2].ctx.get()));
    }
    if (s[3].ctx) d.sha512 = utils::to_hex(finish_digest(s[3].ctx.get()));
    return d;
}

std::optional<FileDigests> file_digests(const std::filesystem::path& path, std::string* error, unsigned wanted) {
    PackageDigester digester(wanted);
    if (!digester.update_from_file(path, error)) return std::nullopt;
    return digester.finish();
}

// A hex checksum is twice as long as its digest, so its length picks the algorithm. With a pinned
// key SHA-256 is added for the signed statement: 40 characters give 2 | 4 = 6, and 64 characters
// stay at 4.
unsigned digests_needed(const std::optional<std::string>& checksum, bool key_pinned) {
    if (!checksum) return 0;
    const std::size_t len = checksum->size();
    const unsigned kind = len == 32 ? FileDigests::kMd5 : len == 40 ? FileDigests::kSha1
                          : len == 64 ? FileDigests::kSha256 : len == 128 ? FileDigests::kSha512 : 0u;
    if (kind == 0) return 0;
    return kind | (key_pinned ? static_cast<unsigned>(FileDigests::kSha256) : 0u);
}

PackageCheck verify_digests(const FileDigests& digests, const std::optional<std::string>& checksum,
                            const std::optional<std::string>& signature,
                            const std::optional<std::string>& public_key, const ReleaseFacts& release) {
    if (!checksum || checksum->empty()) return {false, "no checksum offered"};
    // The computed digests are lower-case hex, so an upper-case offer must be folded before the
    // exact comparison below.
    const std::string expected = utils::ascii_lower(*checksum);
    const std::size_t len = expected.size();
    if ((len != 32 && len != 40 && len != 64 && len != 128) || !is_hex(expected)) {
        return {false, "unknown checksum format"};
    }
    const std::string& actual = len == 32 ? digests.md5 : len == 40 ? digests.sha1 : len == 64 ? digests.sha256
                                                                                               : digests.sha512;
    if (actual.empty()) return {false, "checksum not computed"};
    if (actual != expected) return {false, "checksum mismatch"};
    const bool key_pinned = public_key && !public_key->empty();
    // Only matters without a pinned key. With one, the signature covers the SHA-256, so a matching
    // MD5 or SHA-1 may go on to the signature check.
    const bool weak = len == 32 || len == 40;
    if (!key_pinned) {
        if (weak) return {false, "MD5 and SHA-1 checksums are too weak without a verified signature"};
        return {true, ""};
    }
    if (!signature || signature->empty()) return {false, "no signature offered"};
    if (digests.sha256.size() != 64) return {false, "digest for the signature not computed"};
    // Text that would break the statement's lines cannot have been signed as a version or a system.
    for (const auto* field : {&release.version, &release.platform}) {
        if (field->empty() || field->find_first_of("\r\n") != std::string::npos) return {false, "no release to verify"};
    }
    std::string reason;
    if (!signature_verifies(release_statement(release, digests.sha256), *signature, *public_key, reason))
        return {false, reason};
    return {true, ""};
}

PackageCheck verify_package(const std::filesystem::path& package, const std::optional<std::string>& checksum,
                            const std::optional<std::string>& signature,
                            const std::optional<std::string>& public_key, const ReleaseFacts& release) {
    const bool key_pinned = public_key && !public_key->empty();
    const unsigned wanted = digests_needed(checksum, key_pinned);
    // Nothing can pass here, so the package is not read; verify_digests is called with empty
    // digests just to supply the reason.
    if (wanted == 0) return verify_digests(FileDigests{}, checksum, signature, public_key, release);
    std::string error;
    auto digests = file_digests(package, &error, wanted);
    if (!digests) return {false, "checksum error: " + error};
    return verify_digests(*digests, checksum, signature, public_key, release);
}

}  // namespace tovalin::gui
