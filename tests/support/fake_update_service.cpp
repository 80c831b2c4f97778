/*
 * Simulates the server side of an update: answers version checks, serves package bytes with
 * optional range support or a cut connection, and signs packages with a key made for each service
 * object. Tests change the replies while server handlers read them, so both sides take mutex_. Two
 * further servers run as child processes: lighttpd for ordinary file downloads, and a Python
 * script whose https replies can be slow, oversized or endless. Their constructors spawn the child
 * and wait for its port, so url() is of use only afterwards, and their destructors end and reap
 * it.
 */
#include "support/fake_update_service.h"

#include "utils/digest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <thread>

#include <openssl/evp.h>

// Handed to both spawn calls so that the children inherit this process's environment. POSIX leaves
// the declaration to the program.
extern char** environ;

namespace tovalin::test {

namespace {

// With these deleters unique_ptr owns the OpenSSL handles, so they are freed on the throwing paths
// of the constructor and sign() as well.
struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxDeleter {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// "bytes=N-" → N; anything else → nullopt.
std::optional<std::size_t> range_start(const RecordedRequest& request) {
    auto range = request.header("Range");
    // A closed range such as "bytes=5-9" fails the last test and counts as no range, as does a
    // missing header.
    if (!range || !range->starts_with("bytes=") || !range->ends_with("-")) return std::nullopt;
    try {
        // The 7 characters taken off are "bytes=" and the final dash: "bytes=100-" has 10
        // characters, leaving the 3 of "100". For "bytes=-" the rest is empty and stoull throws,
        // as it does for a number too large for it.
        return static_cast<std::size_t>(std::stoull(range->substr(6, range->size() - 7)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return utils::base64_encode(bytes); }

// Sets the default "no update" reply before the route that returns it is registered. The handlers
// capture `this`, so the object has to stay at its address while the server can call them.
FakeUpdateService::FakeUpdateService() {
    check_reply_ = envelope({{"update_available", false}});
    server_.route(std::string(kCheckPath), [this](const RecordedRequest&) {
        // The reply is copied out under the lock, so a set_check_reply() at the same moment
        // affects either this answer or the next, never half of one.
        std::lock_guard lock(mutex_);
        return check_reply_;
    });
    // package_reply() takes mutex_ itself, so this handler must not hold it when calling.
    server_.fallback([this](const RecordedRequest& request) {
        if (request.path.starts_with("/packages/")) return package_reply(request);
        return ScriptedReply::text("not found", 404);
    });

    // A new key pair for each object: signatures from one service do not verify against the public
    // key of another.
    std::unique_ptr<EVP_PKEY_CTX, CtxDeleter> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
        throw std::runtime_error("cannot make an Ed25519 key");
    }
    // From here the key is owned; keygen allocated it into the raw pointer.
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(raw);
    // Both raw forms of an Ed25519 key are 32 bytes. `len` tells the call the buffer size and
    // comes back as the size written, so it is set anew before the second call.
    std::size_t len = 32;
    private_key_.resize(32);
    public_key_.resize(32);
    EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(private_key_.data()), &len);
    len = 32;
    EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(public_key_.data()), &len);
}

FakeUpdateService::~FakeUpdateService() = default;

ScriptedReply FakeUpdateService::envelope(nlohmann::json data, int code) {
    return ScriptedReply::json({{"code", code}, {"data", std::move(data)}});
}

// Starts from a complete offer, then `extra` overwrites or adds single keys: {"size": 1234}
// replaces the 0 and leaves the rest. A null value in `extra` is stored as null; it does not
// remove the key.
nlohmann::json FakeUpdateService::offer(std::string version, std::string url, nlohmann::json extra) {
    nlohmann::json data = {{"update_available", true},
                           {"latest_version", std::move(version)},
                           {"download_url", std::move(url)},
                           {"description", "notes"},
                           {"force_update", false},
                           {"published_at", "2026-12-01"},
                           {"size", 0},
                           {"checksum", nullptr}};
    for (auto& [k, v] : extra.items()) data[k] = v;
    return data;
}

void FakeUpdateService::set_check_reply(ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    check_reply_ = std::move(reply);
}

void FakeUpdateService::enqueue_check(ScriptedReply reply) { server_.enqueue(std::string(kCheckPath), std::move(reply)); }

// Filters the server's full record, so checks appear in the order recorded, without the package
// downloads between them.
std::vector<RecordedRequest> FakeUpdateService::check_requests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests()) {
        if (r.path == kCheckPath) out.push_back(r);
    }
    return out;
}

void FakeUpdateService::set_package(const std::string& name, std::string bytes) {
    std::lock_guard lock(mutex_);
    packages_[name] = std::move(bytes);
}

void FakeUpdateService::set_range_mode(RangeMode mode) {
    std::lock_guard lock(mutex_);
    range_mode_ = mode;
}

// Applies to one reply only: package_reply() clears it when used. The count runs from the first
// byte of the body sent, so after a resumed request it is not an offset into the package.
void FakeUpdateService::cut_next_package_at(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    cut_at_ = bytes;
}

// Matches by prefix, so requests for unknown packages and resumed downloads are listed too.
std::vector<RecordedRequest> FakeUpdateService::package_requests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests()) {
        if (r.path.starts_with("/packages/")) out.push_back(r);
    }
    return out;
}

// Location and status are captured by value because the handler runs long after this call's
// arguments are gone.
void FakeUpdateService::redirect(const std::string& path, const std::string& location, int status) {
    server_.route(path, [location, status](const RecordedRequest&) {
        ScriptedReply reply;
        reply.status = status;
        reply.headers = {{"Location", location}};
        return reply;
    });
}

// Works out the range first and the cut second. The lock is held throughout because `bytes` refers
// into packages_, which set_package() may change. A 404 or 416 returns before the cut is looked
// at, so a pending cut waits for the next package that is really sent.
ScriptedReply FakeUpdateService::package_reply(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    auto it = packages_.find(request.path.substr(std::string_view("/packages/").size()));
    if (it == packages_.end()) return ScriptedReply::text("no such package", 404);
    const std::string& bytes = it->second;
    ScriptedReply reply;
    reply.headers = {{"Content-Type", "application/octet-stream"}};
    std::size_t start = 0;
    // In any mode but honour the Range header is ignored and the whole package goes out from byte
    // 0, which a resuming client must notice by the missing 206.
    if (auto from = range_start(request); from && range_mode_ == RangeMode::honour) {
        if (*from >= bytes.size()) {
            reply.status = 416;
            reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(bytes.size()));
            return reply;
        }
        start = *from;
        reply.status = 206;
        // The end position is inclusive: resuming 1000 bytes at 400 gives "bytes 400-999/1000" and
        // a body of 600.
        reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                         std::to_string(bytes.size() - 1) + "/" +
                                                         std::to_string(bytes.size()));
    }
    std::string body = bytes.substr(start);
    if (cut_at_) {
        // Sent in pieces without a length, then the connection is closed mid-body.
        const std::size_t keep = std::min(*cut_at_, body.size());
        // Cleared before replying, so that the client's retry gets through.
        cut_at_.reset();
        // With a cut at 10000 in a longer body the pieces are 4096, 4096 and 1808 bytes. A cut
        // beyond the end sends the full body, yet still closes as a cut.
        for (std::size_t pos = 0; pos < keep; pos += 4096) reply.chunks.push_back(body.substr(pos, std::min<std::size_t>(4096, keep - pos)));
        reply.end = ScriptedReply::End::cut;
        return reply;
    }
    reply.body = std::move(body);
    return reply;
}

std::string FakeUpdateService::public_key_b64() const { return base64_encode(public_key_); }

// Signs a short statement, not the package itself: version, platform and the SHA-256 of the data.
// A verifier must rebuild this text byte for byte, final newline included, so changing its layout
// here breaks verification. The same bytes under another version or platform need a new signature.
std::string FakeUpdateService::sign(std::string_view data, std::string_view version, std::string_view platform) const {
    const std::string statement = "tovalin-r update\nversion: " + std::string(version) + "\nplatform: " +
                                  std::string(platform) + "\nsha256: " + utils::sha256_hex(data) + "\n";
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(private_key_.data()), private_key_.size()));
    std::unique_ptr<EVP_MD_CTX, MdDeleter> ctx(EVP_MD_CTX_new());
    unsigned char signature[64];
    std::size_t len = sizeof signature;
    // Ed25519 does its own hashing, so no digest is named and the message is signed in one call;
    // OpenSSL offers no piecewise update for it. `len` goes in as the room in the buffer and comes
    // out as the signature's length.
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &len, reinterpret_cast<const unsigned char*>(statement.data()),
                       statement.size()) != 1) {
        throw std::runtime_error("cannot sign");
    }
    return base64_encode(std::string_view(reinterpret_cast<const char*>(signature), len));
}

// ---- lighttpd ---------------------------------------------------------------------------------------

namespace {

// Binding to port 0 makes the kernel pick an unused port, which getsockname() reads back. The
// socket is closed before returning, as lighttpd has to bind the port itself.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Probes by connecting: on loopback this is refused at once while nothing listens, which makes it
// fit for polling.
bool port_open(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// Gives up by returning, not throwing, when lighttpd, its TLS module or the certificate is
// unavailable; pid_ is then not set, and stop() has nothing to end. Configuration, keys and logs
// go into the parent of the document root, so they are not served as files.
LighttpdServer::LighttpdServer(std::string document_root, bool https) : folder_(std::move(document_root)) {
    const char* candidates[] = {"/usr/sbin/lighttpd", "/usr/bin/lighttpd"};
    std::string program;
    // The loop has no break, so the later candidate wins if both exist.
    for (const char* c : candidates) {
        if (::access(c, X_OK) == 0) program = c;
    }
    if (program.empty()) return;
    const auto parent = std::filesystem::path(folder_).parent_path();
    // Chosen before the files are named, since the configuration, certificate and access log names
    // all contain it.
    port_ = free_port();
    // Named by port: two servers of one folder keep certificates of their own.
    const auto key = parent / ("lighttpd_key_" + std::to_string(port_) + ".pem");
    if (https) {
        if (!std::filesystem::exists("/usr/lib/lighttpd/mod_openssl.so")) return;
        // Setting this also switches url() to https.
        ca_file_ = parent / ("lighttpd_cert_" + std::to_string(port_) + ".pem");
        if (!make_localhost_certificate(ca_file_, key)) return;
    }
    const auto conf = std::filesystem::path(folder_).parent_path() / ("lighttpd_" + std::to_string(port_) + ".conf");
    {
        // The inner block closes the stream, so the file is completely written before lighttpd is
        // started on it.
        std::ofstream out(conf);
        // Each access log line holds the status, the bytes sent and the request's Range header,
        // which lets a test see whether a download was resumed. The empty suffix in
        // mimetype.assign gives every file the same binary type.
        out << "server.document-root = \"" << folder_ << "\"\n"
            << "server.bind = \"127.0.0.1\"\n"
            << "server.port = " << port_ << "\n"
            << "server.errorlog = \"" << (std::filesystem::path(folder_).parent_path() / "lighttpd_error.log").string()
            << "\"\n"
            << "server.modules = (\"mod_accesslog\")\n"
            << "accesslog.filename = \"" << access_log_path().string() << "\"\n"
            << "accesslog.format = \"%s %b %{Range}i\"\n"
            << "mimetype.assign = (\"\" => \"application/octet-stream\")\n";
        if (https) {
            out << "server.modules += (\"mod_openssl\")\n"
                << "ssl.engine = \"enable\"\n"
                << "ssl.pemfile = \"" << ca_file_.string() << "\"\n"
                << "ssl.privkey = \"" << key.string() << "\"\n";
        }
    }
    const std::string conf_text = conf.string();
    // -D keeps lighttpd in the foreground, so the spawned pid is the server itself and stop() can
    // signal and reap it. The argv pointers refer into these strings, which must stay unchanged
    // until the spawn.
    std::vector<std::string> args = {program, "-D", "-f", conf_text};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return;
    pid_ = pid;
    // Returns as soon as a connection succeeds; otherwise it gives up after 500 tries with 10 ms
    // pauses, about 5 seconds.
    for (int i = 0; i < 500 && !port_open(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

LighttpdServer::~LighttpdServer() { stop(); }

// May be called repeatedly: access_log() stops the server and the destructor calls this again.
// Clearing pid_ prevents a second signal to a pid the system may have given to another process.
// The wait returns only once lighttpd has exited, and by then its log is written.
void LighttpdServer::stop() {
    if (pid_ <= 0) return;
    ::kill(static_cast<pid_t>(pid_), SIGTERM);
    int status = 0;
    ::waitpid(static_cast<pid_t>(pid_), &status, 0);
    pid_ = 0;
}

std::filesystem::path LighttpdServer::access_log_path() const {
    return std::filesystem::path(folder_).parent_path() / ("lighttpd_access_" + std::to_string(port_) + ".log");
}

// Ends the server, so call it after the last request. A log that does not exist reads as an empty
// string.
std::string LighttpdServer::access_log() {
    // lighttpd buffers its access log; it writes it out when it stops.
    stop();
    std::ifstream in(access_log_path());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string LighttpdServer::url(std::string_view path) const {
    return (ca_file_.empty() ? "http" : "https") + std::string("://127.0.0.1:") + std::to_string(port_) + std::string(path);
}

// ---- a hostile https server ------------------------------------------------------------------------

namespace {

// The path picks the behaviour. /drip/10/4/50 announces 10 bytes and sends 4, 4 and 2, pausing 50
// ms after each. /body/N sends N bytes without a length, so only the close marks the end.
// /length/N announces N but keeps sending until the client leaves, as does any other path, with no
// length at all. A client hanging up raises an exception that ends just its own thread. The raw
// string leaves the \r\n escapes for Python to read.
constexpr const char* kHostileServerScript = R"PY(
import os, socket, ssl, sys, threading
cert, key, port_file = sys.argv[1:4]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(16)
with open(port_file + ".tmp", "w") as f:
    f.write(str(srv.getsockname()[1]))
os.rename(port_file + ".tmp", port_file)
block = os.urandom(65536)

def serve(conn):
    try:
        s = ctx.wrap_socket(conn, server_side=True)
        head = b""
        while b"\r\n\r\n" not in head:
            piece = s.recv(4096)
            if not piece:
                return
            head += piece
        path = head.split(b" ")[1].decode()
        if path.startswith("/drip/"):
            total, chunk, ms = (int(x) for x in path[len("/drip/"):].split("/"))
            s.sendall(("HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % total).encode())
            sent = 0
            while sent < total:
                n = min(chunk, total - sent)
                s.sendall(block[:n])
                sent += n
                threading.Event().wait(ms / 1000.0)
            return
        limit = None
        reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n"
        if path.startswith("/body/"):
            limit = int(path[len("/body/"):])
        elif path.startswith("/length/"):
            reply += "Content-Length: " + path[len("/length/"):] + "\r\n"
        s.sendall((reply + "\r\n").encode())
        sent = 0
        while limit is None or sent < limit:
            n = len(block) if limit is None else min(len(block), limit - sent)
            s.sendall(block[:n])
            sent += n
        s.unwrap()
    except Exception:
        pass
    finally:
        conn.close()

while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

// Looks the program up in PATH and returns its pid, or 0 on failure. `args` must not be empty, and
// the caller has to reap the child. The copy exists because argv wants writable char pointers.
long spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0;
    return pid;
}

}  // namespace

bool make_localhost_certificate(const std::filesystem::path& cert, const std::filesystem::path& key) {
    // A self-signed certificate is its own authority: the client trusts exactly this one.
    const long openssl = spawn({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                                "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key.string(), "-out",
                                cert.string()});
    int status = 0;
    // The first test must stay first: waitpid() with pid 0 would wait for any child of the process
    // group. Death by a signal counts as failure, like a nonzero exit code.
    return openssl > 0 && ::waitpid(static_cast<pid_t>(openssl), &status, 0) >= 0 && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

HostilePackageServer::HostilePackageServer(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    ca_file_ = folder / "cert.pem";
    const auto key = folder / "key.pem";
    const auto script = folder / "hostile_server.py";
    const auto port_file = folder / "port";
    // The temporary stream closes at the end of this statement, so the script is fully on disk
    // before python starts.
    std::ofstream(script) << kHostileServerScript;
    if (!make_localhost_certificate(ca_file_, key)) return;
    int status = 0;
    pid_ = spawn({"python3", script.string(), ca_file_.string(), key.string(), port_file.string()});
    if (pid_ <= 0) return;
    // The server names its port once it listens (bounded: python starts in well under this).
    for (int i = 0; i < 3000 && !std::filesystem::exists(port_file); ++i) {
        // Notices a child that died early, for instance on a failed import, instead of waiting out
        // the full 3000 rounds of 10 ms. This call has already reaped it, so pid_ is cleared to
        // keep the destructor from signalling it.
        if (::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) == static_cast<pid_t>(pid_)) {
            pid_ = 0;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The script writes the number to a temporary name and renames it, so a port file that exists
    // is complete. If none appeared, the read fails and port_ keeps its value.
    std::ifstream in(port_file);
    in >> port_;
}

// Client threads in the script are daemons and end with the process, even in the middle of an
// endless reply. Waiting afterwards leaves no zombie behind.
HostilePackageServer::~HostilePackageServer() {
    if (pid_ <= 0) return;
    ::kill(static_cast<pid_t>(pid_), SIGTERM);
    int status = 0;
    ::waitpid(static_cast<pid_t>(pid_), &status, 0);
}

std::string HostilePackageServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace tovalin::test
