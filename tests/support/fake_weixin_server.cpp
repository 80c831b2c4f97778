/*
 * Plays the bot platform and its media CDN for client tests. FakeWeixinServer translates between
 * its own request and reply types and those of the shared HTTP server: queued replies are
 * converted when they are queued, routed ones when a request arrives. StreamingCdnSink instead
 * reads raw sockets on its own thread, so that a large upload passes through in pieces and is
 * never held whole. WeixinInbox replaces the getupdates route with a numbered queue, where the
 * cursor a client sends back decides which messages are dropped. Handlers run while the test goes
 * on, so state shared with them is atomic or locked.
 */
#include "support/fake_weixin_server.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/fake_http_server.h"

using ordered_json = nlohmann::ordered_json;

namespace tovalin::test {

namespace {

// Decodes a query component, turning '+' into a space. A '%' without two hex digits after it is
// kept as it stands, so "%41" gives "A" while "%4" and "%zz" stay unchanged; the digit check also
// keeps std::stoi from throwing.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else if (text[i] == '+') {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

// Walks the pairs after '?' and returns the first whose decoded name matches. For "?a&b=1", "a"
// gives an empty string, "b" gives "1" and "c" gives nullopt, so a parameter without a value
// differs from an absent one.
std::optional<std::string> WeixinRequest::query(std::string_view name) const {
    const auto q = target.find('?');
    if (q == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(target).substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const auto pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        if (percent_decode(pair.substr(0, eq)) == name) {
            return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    return std::nullopt;
}

// With exceptions off, a body that does not parse yields a discarded value. is_object() is false
// for it, which is why the handlers here test that before reading a key.
ordered_json WeixinRequest::json() const { return ordered_json::parse(body, nullptr, /*allow_exceptions=*/false); }

WeixinReply WeixinReply::json(const ordered_json& body, int status, std::chrono::milliseconds delay) {
    WeixinReply reply;
    reply.status = status;
    reply.body = body.dump();
    reply.delay = delay;
    return reply;
}

WeixinReply WeixinReply::text(std::string body, int status, std::string content_type) {
    WeixinReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.content_type = std::move(content_type);
    return reply;
}

WeixinReply WeixinReply::held() {
    WeixinReply reply;
    reply.hold = true;
    return reply;
}

WeixinReply WeixinReply::dropped() {
    WeixinReply reply;
    reply.drop = true;
    return reply;
}

namespace {

// WeixinRequest adds methods but no data, so copying the base part carries the whole request over.
WeixinRequest from_recorded(const RecordedRequest& request) {
    return WeixinRequest{request};
}

// Maps hold to silent and passes drop and delay through. Extra headers are appended, so those that
// ScriptedReply::text() has set stay in place.
ScriptedReply to_scripted(WeixinReply reply) {
    ScriptedReply out = ScriptedReply::text(std::move(reply.body), reply.status, std::move(reply.content_type));
    out.delay = reply.delay;
    out.silent = reply.hold;
    out.drop = reply.drop;
    for (auto& header : reply.headers) out.headers.push_back(std::move(header));
    return out;
}

}  // namespace

// The HTTP side is the shared scripted server; this fake adds the platform's routes and its reply form.
struct FakeWeixinServer::Impl {
    FakeHttpServer http;
    std::atomic<int> upload_counter{0};
};

// Sets the defaults through the same route() that tests use, so a later call for a path replaces
// its default. Some handlers capture `this`, which stays valid because the class can be neither
// copied nor moved.
FakeWeixinServer::FakeWeixinServer() : impl_(std::make_unique<Impl>()) {
    // Names the path in the error, so that a client calling a wrong address fails visibly.
    impl_->http.fallback([](const RecordedRequest& request) {
        return to_scripted(WeixinReply::json({{"errcode", 404}, {"errmsg", "no route for " + request.path}}, 404));
    });

    // The platform's defaults.
    route(kGetUpdates, [](const WeixinRequest&) { return WeixinReply::held(); });
    // The object is spelled out because a default-built JSON value is null and would be sent as
    // "null" instead of "{}".
    route(kSendMessage, [](const WeixinRequest&) { return WeixinReply::json(ordered_json::object()); });
    route(kSendTyping, [](const WeixinRequest&) { return WeixinReply::json({{"ret", 0}}); });
    route(kGetConfig, [](const WeixinRequest&) {
        return WeixinReply::json({{"ret", 0}, {"errmsg", ""}, {"typing_ticket", "ticket-default"}});
    });
    route(kGetUploadUrl, [this](const WeixinRequest& request) {
        // Numbers the upload addresses from 1, so that two uploads never get the same one: the
        // second carries eqp-2. Atomic, as the handler does not run on the test's thread.
        const int n = ++impl_->upload_counter;
        const auto body = request.json();
        // A missing or non-string filekey becomes empty instead of throwing; the request still
        // gets an address.
        const std::string filekey = body.is_object() && body.contains("filekey") && body["filekey"].is_string()
                                        ? body["filekey"].get<std::string>()
                                        : "";
        return WeixinReply::json(
            {{"upload_param", url(kCdnUpload) + "?encrypted_query_param=eqp-" + std::to_string(n) + "&filekey=" + filekey},
             {"thumb_upload_param", ""}});
    });
    route(kCdnUpload, [](const WeixinRequest&) {
        WeixinReply reply;
        reply.status = 200;
        reply.body = "";
        // Set explicitly, since WeixinReply otherwise announces JSON, which an empty body is not.
        reply.content_type = "application/octet-stream";
        return reply;
    });
    route(kGetBotQrcode, [this](const WeixinRequest&) {
        return WeixinReply::json({{"ret", 0},
                                  {"qrcode", "qr-ticket-1"},
                                  {"qrcode_img_content", url("/qr/qr-ticket-1")}});
    });
    route(kGetQrcodeStatus, [](const WeixinRequest&) { return WeixinReply::json({{"status", "wait"}}); });
}

// Defined here, where Impl is complete, as unique_ptr needs the full type to delete it.
FakeWeixinServer::~FakeWeixinServer() = default;

std::uint16_t FakeWeixinServer::port() const { return impl_->http.port(); }

std::string FakeWeixinServer::base_url() const { return url("/"); }

std::string FakeWeixinServer::url(std::string_view path) const { return impl_->http.url(path); }

void FakeWeixinServer::enqueue(std::string path, WeixinReply reply) {
    impl_->http.enqueue(std::move(path), to_scripted(std::move(reply)));
}

// Wraps the handler so that it sees a WeixinRequest and may answer with a WeixinReply. It is
// called while the test continues, so a handler must guard state it shares with the test, as
// WeixinInbox does with its mutex.
void FakeWeixinServer::route(std::string path, Handler handler) {
    impl_->http.route(std::move(path), [handler = std::move(handler)](const RecordedRequest& request) {
        return to_scripted(handler(from_recorded(request)));
    });
}

void FakeWeixinServer::reply_updates(std::vector<ordered_json> msgs, std::optional<std::string> next_cursor,
                                     std::optional<int> longpolling_timeout_ms, std::chrono::milliseconds delay) {
    ordered_json body;
    body["ret"] = 0;
    // Set before the loop so that no messages gives [] and not a missing key.
    body["msgs"] = ordered_json::array();
    for (auto& m : msgs) body["msgs"].push_back(std::move(m));
    // nullopt leaves the key out, while an empty string is sent as an empty cursor; a client can
    // tell these apart.
    if (next_cursor) body["get_updates_buf"] = *next_cursor;
    if (longpolling_timeout_ms) body["longpolling_timeout_ms"] = *longpolling_timeout_ms;
    enqueue(kGetUpdates, WeixinReply::json(body, 200, delay));
}

void FakeWeixinServer::reply_session_expired(std::string path, int ret) {
    enqueue(std::move(path), WeixinReply::json({{"ret", ret}, {"errcode", -14}, {"errmsg", "session timeout"}}));
}

void FakeWeixinServer::reply_ret_error(std::string path, int ret, int errcode, std::string errmsg) {
    enqueue(std::move(path), WeixinReply::json({{"ret", ret}, {"errcode", errcode}, {"errmsg", std::move(errmsg)}}));
}

void FakeWeixinServer::reply_status(std::string path, int status, std::string body) {
    enqueue(std::move(path), WeixinReply::text(std::move(body), status));
}

void FakeWeixinServer::reply_not_json(std::string path, std::string body) {
    enqueue(std::move(path), WeixinReply::text(std::move(body), 200, "text/html"));
}

void FakeWeixinServer::reply_qr_status(std::string status, ordered_json extra) {
    ordered_json body;
    body["status"] = std::move(status);
    // Copied after the status, so a "status" key in `extra` wins over the argument.
    for (auto& [key, value] : extra.items()) body[key] = value;
    enqueue(kGetQrcodeStatus, WeixinReply::json(body));
}

ordered_json FakeWeixinServer::text_message(std::string from_user_id, std::string text, std::int64_t message_id,
                                            std::string context_token) {
    ordered_json item;
    item["type"] = 1;
    // The double braces make an object with one key; single braces would make the array ["text",
    // ...].
    item["text_item"] = {{"text", std::move(text)}};
    ordered_json message;
    message["message_id"] = message_id;
    message["from_user_id"] = std::move(from_user_id);
    message["to_user_id"] = "bot@im.bot";
    message["message_type"] = 1;
    message["item_list"] = ordered_json::array({item});
    message["context_token"] = std::move(context_token);
    return message;
}

std::vector<WeixinRequest> FakeWeixinServer::requests() const {
    std::vector<WeixinRequest> out;
    for (const auto& r : impl_->http.requests()) out.push_back(from_recorded(r));
    return out;
}

std::vector<WeixinRequest> FakeWeixinServer::requests(std::string_view path) const {
    std::vector<WeixinRequest> out;
    for (const auto& r : impl_->http.requests())
        if (r.path == path) out.push_back(from_recorded(r));
    return out;
}

std::size_t FakeWeixinServer::request_count(std::string_view path) const {
    // An empty path counts requests to all paths; wait_for_requests() follows the same convention.
    if (path.empty()) return impl_->http.request_count();
    return requests(path).size();
}

bool FakeWeixinServer::wait_for_requests(std::size_t count, std::string_view path, std::chrono::milliseconds timeout) {
    if (path.empty()) return impl_->http.wait_for_requests(count, timeout);
    return impl_->http.wait_for_requests(count, path, timeout);
}

std::size_t FakeWeixinServer::client_closes() const { return impl_->http.client_closes(); }

bool FakeWeixinServer::wait_for_client_closes(std::size_t count, std::chrono::milliseconds timeout) {
    return impl_->http.wait_for_client_closes(count, timeout);
}

}  // namespace tovalin::test

// ---- StreamingCdnSink ---------------------------------------------------------------------------

namespace tovalin::test {

// State shared by the test and the serving thread. The handler, listener and port are set before
// the thread starts and not changed while it runs; the flag and the counters change later and are
// therefore atomic.
struct StreamingCdnSink::Impl {
    PieceHandler on_piece;
    int listener = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> content_length{0};
    std::thread thread;

    // Handles one request on a connection: collects the head, passes the body on in pieces, then
    // answers 200. It checks neither method nor path. The caller closes `fd`.
    void serve(int fd) {
        std::string head;
        char buffer[1 << 16];
        std::size_t head_end = std::string::npos;
        while (head_end == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            head.append(buffer, static_cast<std::size_t>(n));
            // Searches all that has arrived so far, since the blank line may be split between two
            // reads.
            head_end = head.find("\r\n\r\n");
            if (head.size() > 64 * 1024) return;
        }
        // Stays 0 without a Content-Length header, and the body loop then does not run.
        std::uint64_t length = 0;
        std::string lower = head.substr(0, head_end);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The leading line break ties the match to the start of a header line, so
        // "x-content-length:" does not match. The needle is 17 characters long; for
        // "content-length: 42", stoull skips the space and returns 42. The value must begin with a
        // digit, or stoull throws.
        if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
            length = std::stoull(lower.substr(at + 17));
        }
        // Published as soon as the head is read, before the body has come in.
        content_length = length;
        std::uint64_t got = 0;
        // The read that completed the head may already hold the start of the body. With a length
        // of 10 and 4 bytes here, the loop below starts at 4 and waits for 6 more; without this
        // step those 4 would be lost.
        const std::string rest = head.substr(head_end + 4);
        if (!rest.empty()) {
            on_piece(rest);
            got += rest.size();
        }
        while (got < length) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // A client that closes early ends the loop, leaving the received total short of the
            // announced length.
            if (n <= 0) break;
            on_piece(std::string_view(buffer, static_cast<std::size_t>(n)));
            got += static_cast<std::uint64_t>(n);
        }
        // Added once per request, after its body, so the total shows no progress during an upload.
        // It comes before the reply, so a client that has its 200 finds its bytes counted.
        received += got;
        // Announces the close because the accept loop closes each connection after one request.
        // MSG_NOSIGNAL turns a send to a departed client into an error instead of a SIGPIPE that
        // would end the test process.
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
};

StreamingCdnSink::StreamingCdnSink(PieceHandler on_piece) : impl_(std::make_unique<Impl>()) {
    impl_->on_piece = std::move(on_piece);
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the system picks a free one at bind.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listener, 8) != 0) {
        throw std::runtime_error("StreamingCdnSink: cannot listen");
    }
    // Reads back the port that was picked, which url() needs.
    socklen_t len = sizeof addr;
    ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len);
    impl_->port = ntohs(addr.sin_port);
    // Started last, once everything it reads is set. The raw pointer stays valid because the
    // destructor joins the thread before Impl is freed.
    impl_->thread = std::thread([impl = impl_.get()] {
        while (!impl->stopping) {
            const int fd = ::accept4(impl->listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // An interrupted call is retried; other failures, such as the destructor shutting
                // the listener down, end the thread.
                if (errno == EINTR) continue;
                return;
            }
            // A connection accepted while the sink is stopping is closed without being served.
            if (!impl->stopping) impl->serve(fd);
            ::close(fd);
        }
    });
}

// The flag is set first, then shutdown wakes a blocked accept, so that join can return. An upload
// still in progress is waited for: the join blocks until that client sends the rest or closes.
StreamingCdnSink::~StreamingCdnSink() {
    impl_->stopping = true;
    ::shutdown(impl_->listener, SHUT_RDWR);
    ::close(impl_->listener);
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string StreamingCdnSink::url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/c2c/upload";
}

std::uint64_t StreamingCdnSink::bytes_received() const { return impl_->received; }

std::uint64_t StreamingCdnSink::last_content_length() const { return impl_->content_length; }

// Cursor "cN" means that the client has messages up to N. With two queued, an empty cursor gets
// message 1 and "c1"; asking again with the empty cursor gets message 1 again; "c1" drops it and
// gets message 2 with "c2". The route captures `this`, so the inbox must outlive the server's use
// of it.
void WeixinInbox::serve(FakeWeixinServer& bot) {
    bot.route(FakeWeixinServer::kGetUpdates, [this](const WeixinRequest& request) {
        const nlohmann::ordered_json body = request.json();
        const std::string cursor = body.is_object() ? body.value("get_updates_buf", std::string()) : std::string();
        // An empty cursor, "c" alone or one with another first letter counts as 0 and drops
        // nothing. After the 'c', std::stoi needs a number or it throws.
        const int taken = cursor.size() > 1 && cursor[0] == 'c' ? std::stoi(cursor.substr(1)) : 0;
        std::lock_guard lock(mutex_);
        while (!pending_.empty() && pending_.front().first <= taken) pending_.pop_front();
        // Echoes the cursor, so the client's position does not move. The delay keeps a polling
        // client from spinning; it is only noted in the reply here, so the lock is not held while
        // it passes.
        if (pending_.empty())
            return WeixinReply::json({{"ret", 0}, {"msgs", nlohmann::ordered_json::array()}, {"get_updates_buf", cursor}}, 200,
                                     std::chrono::milliseconds(20));
        const auto& [number, message] = pending_.front();
        return WeixinReply::json({{"ret", 0},
                                  {"msgs", nlohmann::ordered_json::array({message})},
                                  {"get_updates_buf", "c" + std::to_string(number)}});
    });
}

void WeixinInbox::queue(nlohmann::ordered_json message) {
    // Numbering and appending share one lock, so numbers rise along the queue; serve() relies on
    // that when it drops from the front.
    std::lock_guard lock(mutex_);
    pending_.emplace_back(++queued_, std::move(message));
}

// A message already handed out still counts as untaken until a later poll brings its cursor back.
std::vector<int> WeixinInbox::untaken() const {
    std::lock_guard lock(mutex_);
    std::vector<int> numbers;
    for (const auto& entry : pending_) numbers.push_back(entry.first);
    return numbers;
}

}  // namespace tovalin::test
