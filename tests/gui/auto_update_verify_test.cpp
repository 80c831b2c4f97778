// Package verification: checksum kinds × signatures × a pinned key, with keys and signatures made by
// the openssl command line, and digests checked against the coreutils digest programs.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "gui/modules/auto_update_manager_verify.h"
#include "support/temp_home.h"
#include "utils/text.h"

namespace tovalin::gui {
namespace {

namespace fs = std::filesystem;

// Runs the command through the shell and returns what it prints on standard output. The exit
// status is not looked at: a command that prints nothing gives an empty string, which the caller's
// comparison has to catch.
std::string capture(const std::string& cmd) {
    // The deleter runs pclose on every way out. When popen fails the pointer is null, the loop is
    // skipped and the result is empty.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), &::pclose);
    std::string out;
    char buf[4096];
    while (pipe && std::fgets(buf, sizeof buf, pipe.get())) out += buf;
    // The digest pipelines end in a newline, so without the trim no captured digest would equal a
    // bare hex string.
    return std::string(utils::trim(out));
}

class PackageVerification : public test::TempHome {
protected:
    // The quotes keep blanks and shell characters in a path literal; a path that itself holds a
    // single quote would end the quoting early.
    std::string q(const fs::path& p) const { return "'" + p.string() + "'"; }

    // A fresh Ed25519 key pair: the private key file and the base64 raw public key.
    std::pair<fs::path, std::string> make_key(const std::string& name) const {
        // The name becomes the file name, so two keys in one test need two names.
        const auto pem = home() / (name + ".pem");
        EXPECT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out " + q(pem)).c_str()), 0);
        // The DER form of an Ed25519 public key is a 12-byte header and then the 32 raw bytes, so
        // the tail is the bare key.
        const auto pub = capture("openssl pkey -in " + q(pem) + " -pubout -outform DER | tail -c 32 | base64 -w0");
        return {pem, pub};
    }
    // base64 of the signature over the release statement of `file` as `version` for `platform`, made
    // by openssl and sha256sum as a release pipeline would.
    std::string sign(const fs::path& key, const fs::path& file, const std::string& version = "1.0.0",
                     const std::string& platform = "linux") const {
        // Each call overwrites this one file, which is fine because the signature is read back
        // before returning.
        const auto statement = home() / "statement.txt";
        const auto hex = capture("sha256sum " + q(file) + " | cut -d' ' -f1");
        // The signature covers these exact bytes, so the wording, line order and final newline
        // must equal the statement that verify_package checks.
        test::write_file(statement, "tovalin-r update\nversion: " + version + "\nplatform: " + platform +
                                        "\nsha256: " + hex + "\n");
        // Ed25519 signs the message itself and not a digest of it, hence -rawin.
        return capture("openssl pkeyutl -sign -inkey " + q(key) + " -rawin -in " + q(statement) + " | base64 -w0");
    }
};

TEST_F(PackageVerification, DigestsAgreeWithTheDigestPrograms) {
    const auto abc = home() / "abc";
    test::write_file(abc, "abc");
    auto d = file_digests(abc);
    ASSERT_TRUE(d);
    // The "abc" vectors of the MD5, SHA-1 and SHA-2 definitions.
    EXPECT_EQ(d->md5, "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(d->sha1, "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(d->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 1000001 is 15625 x 64 + 1, so the last hash block is only partly filled and padding is
    // exercised on a long input.
    const auto big = home() / "big.bin";
    ASSERT_EQ(std::system(("head -c 1000001 /dev/urandom > " + q(big)).c_str()), 0);
    auto b = file_digests(big);
    ASSERT_TRUE(b);
    for (auto [program, value] : {std::pair{"md5sum", b->md5}, {"sha1sum", b->sha1}, {"sha256sum", b->sha256},
                                  {"sha512sum", b->sha512}}) {
        EXPECT_EQ(capture(std::string(program) + " " + q(big) + " | cut -d' ' -f1"), value) << program;
    }
    EXPECT_FALSE(file_digests(home() / "missing"));
}

// Tries each checksum with each signature, with and without a pinned key: 10 x 8 x 2 = 160
// combinations.
TEST_F(PackageVerification, ChecksumKindsSignaturesAndPinnedKey) {
    const auto package = home() / "update_1.0.0.tar.gz";
    ASSERT_EQ(std::system(("head -c 70000 /dev/urandom > " + q(package)).c_str()), 0);
    const auto other = home() / "other.bin";
    test::write_file(other, "another file");
    auto digests = *file_digests(package);
    const auto [key, pub] = make_key("release");
    const auto [other_key, other_pub] = make_key("stranger");
    // 32 bytes in base64 take 44 characters with padding; another length means the key commands
    // failed.
    ASSERT_EQ(pub.size(), 44u);

    const std::string valid = sign(key, package);
    std::string corrupt = valid;
    // Swapping one letter for a different one keeps the text well-formed base64 of the same
    // length, so the signature bytes are wrong rather than undecodable.
    corrupt[10] = corrupt[10] == 'A' ? 'B' : 'A';
    struct Signature {
        const char* name;
        std::optional<std::string> value;
    };
    const Signature signatures[] = {{"valid", valid},
                                    {"another key", sign(other_key, package)},
                                    {"another file", sign(key, other)},
                                    {"another version", sign(key, package, "0.9.0")},
                                    {"another system", sign(key, package, "1.0.0", "mac")},
                                    {"corrupt", corrupt},
                                    {"not base64", "@@@@"},
                                    {"missing", std::nullopt}};
    struct Checksum {
        const char* name;
        std::optional<std::string> value;
        bool matches;  // the digest is right
        bool strong;   // may stand without a signature
    };
    const Checksum checksums[] = {
        {"sha256", digests.sha256, true, true},
        {"sha256 upper case", utils::ascii_upper(digests.sha256), true, true},
        {"sha512", digests.sha512, true, true},
        {"md5", digests.md5, true, false},
        {"sha1", digests.sha1, true, false},
        {"wrong sha256", std::string(64, 'a'), false, true},
        {"wrong sha512", std::string(128, 'b'), false, true},
        {"missing", std::nullopt, false, false},
        {"odd length", std::string(50, 'c'), false, false},
        {"not hex", std::string(64, 'z'), false, false},
    };
    for (bool pinned : {false, true}) {
        for (const auto& c : checksums) {
            for (const auto& s : signatures) {
                SCOPED_TRACE(std::string(pinned ? "pinned" : "no key") + " / " + c.name + " / " + s.name);
                // The row's name decides, so exactly the one good signature may be called "valid".
                const bool signature_ok = std::string(s.name) == "valid";
                // With a key, md5 plus the valid signature passes, though md5 alone does not.
                // Without a key the signature has no say: sha256 passes even beside the corrupt
                // one. A wrong digest fails either way.
                const bool expected = c.matches && (pinned ? signature_ok : c.strong);
                const auto result = verify_package(package, c.value, s.value, pinned ? std::optional(pub) : std::nullopt,
                                                   {"1.0.0", "linux"});
                EXPECT_EQ(result.ok, expected) << result.reason;
            }
        }
    }
    // A pinned key that is no key fails everything.
    EXPECT_FALSE(verify_package(package, digests.sha256, valid, std::string("bm90IGEga2V5"), {"1.0.0", "linux"}).ok);
    // A version that would add a line to the statement is no release.
    EXPECT_FALSE(verify_package(package, digests.sha256, valid, pub, {"1.0.0\nplatform: linux", "linux"}).ok);
}

}  // namespace
}  // namespace tovalin::gui
