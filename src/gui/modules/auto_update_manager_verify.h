#pragma once
// Whether a downloaded package is the one the update service offered.
//
// The checksum's length names its algorithm. SHA-256 (64 hex digits) and SHA-512 (128) must match.
// MD5 (32) and SHA-1 (40) are too weak to stand alone: they pass only when a signature also verifies.
// No checksum, or one of any other length, fails. When a public key is pinned (base64 of a raw Ed25519
// key), the offer must also carry a signature (base64 of an Ed25519 signature over the release
// statement below) that verifies against it: the signature vouches for the version and the system as
// much as for the bytes, so a signed package of one release cannot be offered as another.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalin::gui {

struct PackageCheck {
    bool ok = false;
    std::string reason;  // why it failed (for the log)
};

// The release a package is offered as.
struct ReleaseFacts {
    std::string version;   // the offered version
    std::string platform;  // "linux", "mac" or "windows", as the update check names the system
};

// The text the release pipeline signs, exactly:
//   "tovalin-r update\nversion: <version>\nplatform: <platform>\nsha256: <lower-case hex digest>\n"
std::string release_statement(const ReleaseFacts& release, std::string_view sha256_hex);

PackageCheck verify_package(const std::filesystem::path& package, const std::optional<std::string>& checksum,
                            const std::optional<std::string>& signature,
                            const std::optional<std::string>& public_key, const ReleaseFacts& release);

// Digests of a file read in 8192-byte blocks, lower-case hex; nullopt when it cannot be read. Only the
// digests named in `wanted` are computed (the others stay empty).
struct FileDigests {
    enum : unsigned { kMd5 = 1, kSha1 = 2, kSha256 = 4, kSha512 = 8, kAll = 15 };
    std::string md5, sha1, sha256, sha512;
};
std::optional<FileDigests> file_digests(const std::filesystem::path& path, std::string* error = nullptr,
                                        unsigned wanted = FileDigests::kAll);

// The digests a check of `checksum` needs (none for a checksum that cannot pass).
unsigned digests_needed(const std::optional<std::string>& checksum, bool key_pinned);

// Digests fed piece by piece, so a download hashes what it writes while the next piece arrives.
class PackageDigester {
public:
    explicit PackageDigester(unsigned wanted);
    ~PackageDigester();
    PackageDigester(const PackageDigester&) = delete;
    PackageDigester& operator=(const PackageDigester&) = delete;

    void update(const char* data, std::size_t size);
    // Feeds a file's whole content in 8192-byte blocks; false (with `error`) when it cannot be read.
    bool update_from_file(const std::filesystem::path& path, std::string* error = nullptr);
    FileDigests finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The check of verify_package on digests already computed.
PackageCheck verify_digests(const FileDigests& digests, const std::optional<std::string>& checksum,
                            const std::optional<std::string>& signature,
                            const std::optional<std::string>& public_key, const ReleaseFacts& release);

// Standard base64 (with padding) decoded; nullopt for anything else.
std::optional<std::string> base64_decode(const std::string& text);

}  // namespace tovalin::gui
