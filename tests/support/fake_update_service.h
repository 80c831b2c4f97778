#pragma once
// A fake update service on the shared scripted HTTP server: the check route answers scripted
// envelopes (or any scripted reply: HTTP errors, redirects, delays, non-JSON), and the package route
// serves package bytes with Range and 206, or a 200 that ignores Range, a cut mid-body, and redirects.
// It signs packages with an Ed25519 key of its own, as a release pipeline would.

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.h"

namespace tovalin::test {

class FakeUpdateService {
public:
    static constexpr std::string_view kCheckPath = "/api/ota/check";

    FakeUpdateService();
    ~FakeUpdateService();

    FakeHttpServer& server() { return server_; }
    std::string check_url() const { return server_.url(kCheckPath); }

    // {"code": code, "data": data}
    static ScriptedReply envelope(nlohmann::json data, int code = 200);
    // The "data" of an offer of `version` whose package is `url`.
    static nlohmann::json offer(std::string version, std::string url, nlohmann::json extra = nlohmann::json::object());

    // The reply the check route gives when nothing is queued.
    void set_check_reply(ScriptedReply reply);
    void enqueue_check(ScriptedReply reply);
    std::vector<RecordedRequest> check_requests() const;

    // ---- packages ------------------------------------------------------------------------------------

    enum class RangeMode { honour, ignore };
    // Serves `bytes` at /packages/<name>.
    void set_package(const std::string& name, std::string bytes);
    std::string package_url(const std::string& name) const { return server_.url("/packages/" + name); }
    void set_range_mode(RangeMode mode);
    // The next package reply sends only its first `bytes` bytes of body, then closes the connection.
    void cut_next_package_at(std::size_t bytes);
    std::vector<RecordedRequest> package_requests() const;
    // Answers `path` with a redirect to `location`.
    void redirect(const std::string& path, const std::string& location, int status = 302);

    // ---- signatures ----------------------------------------------------------------------------------

    // Base64 of the raw 32-byte public key.
    std::string public_key_b64() const;
    // Base64 of the Ed25519 signature of the release statement a release pipeline signs for a package
    // `data` of `version` for `platform`: "tovalin-r update\nversion: V\nplatform: P\nsha256: HEX\n".
    std::string sign(std::string_view data, std::string_view version, std::string_view platform = "linux") const;

private:
    ScriptedReply package_reply(const RecordedRequest& request);

    mutable std::mutex mutex_;
    std::map<std::string, std::string> packages_;
    RangeMode range_mode_ = RangeMode::honour;
    std::optional<std::size_t> cut_at_;
    ScriptedReply check_reply_;
    std::string private_key_;  // raw 32 bytes
    std::string public_key_;
    // Last, so that it is destroyed first: its thread answers requests from the members above until it
    // stops, and a program under test may still be asking when the test ends.
    FakeHttpServer server_;
};

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);

// lighttpd serving a folder on a free port of 127.0.0.1 (a real server's Range and 206 replies).
// Skips the test when lighttpd is not installed.
class LighttpdServer {
public:
    // `https`: TLS with a self-signed certificate for 127.0.0.1 (`ca_file` is the trust store to use);
    // not running when lighttpd's TLS module is missing.
    explicit LighttpdServer(std::string document_root, bool https = false);
    ~LighttpdServer();
    LighttpdServer(const LighttpdServer&) = delete;
    LighttpdServer& operator=(const LighttpdServer&) = delete;

    bool running() const { return pid_ > 0; }
    std::string url(std::string_view path) const;
    const std::filesystem::path& ca_file() const { return ca_file_; }
    // Stops the server, then answers its access log: one line per answered request,
    // "<status> <body bytes sent> <Range header or ->".
    std::string access_log();
    void stop();

private:
    std::filesystem::path access_log_path() const;

    std::string folder_;
    std::filesystem::path ca_file_;
    int port_ = 0;
    long pid_ = 0;
};

// A self-signed certificate for 127.0.0.1 (its own authority) and its key, made with the openssl tool;
// false when that fails.
bool make_localhost_certificate(const std::filesystem::path& cert, const std::filesystem::path& key);

// An https server on 127.0.0.1 (python3 and a certificate made with the openssl tool) that serves
// package bodies no honest server would: /endless (no length, never ends), /body/<n> (n bytes, no
// length, then the end), /length/<n> (announces n bytes, then never ends) and /drip/<n>/<c>/<ms>
// (announces n bytes and sends them c at a time, one piece every ms milliseconds). Its certificate is the
// trust store to use (`ca_file`). Skips the test when python3 or openssl is missing.
class HostilePackageServer {
public:
    explicit HostilePackageServer(const std::filesystem::path& folder);
    ~HostilePackageServer();
    HostilePackageServer(const HostilePackageServer&) = delete;
    HostilePackageServer& operator=(const HostilePackageServer&) = delete;

    bool running() const { return pid_ > 0 && port_ > 0; }
    std::string url(std::string_view path) const;
    const std::filesystem::path& ca_file() const { return ca_file_; }

private:
    std::filesystem::path ca_file_;
    int port_ = 0;
    long pid_ = 0;
};

}  // namespace tovalin::test
