#pragma once
// A fake of the bot HTTP interface on 127.0.0.1 (a free port), running on its own thread: the five bot
// routes, the media CDN's upload route and the two QR-login routes. Tests queue the replies a route
// should give (any status, raw or JSON bodies, a delay before answering, a held connection that is
// never answered, a dropped connection), then read back every request as it arrived: method, target,
// headers in order and the raw body.
//
//   FakeWeixinServer server;
//   server.reply_updates({FakeWeixinServer::text_message("u1", "hi", 7)}, "cursor-2");
//   WeixinClient client({.base_url = server.base_url(), .token = "tok"});
//
// Routes without a queued reply answer as the platform would by default: getupdates holds the request
// (a long poll with nothing new), sendmessage answers {}, sendtyping and getconfig answer ret 0 (with a
// typing ticket), getuploadurl answers an upload address on this server's CDN route, the CDN stores the
// body and answers 200, the QR route answers a ticket and the status route answers "wait".

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.h"

namespace tovalin::test {

// Method, target, path, headers in the order received and the raw body, as the shared server records them.
struct WeixinRequest : RecordedRequest {
    // A query parameter, percent-decoded.
    std::optional<std::string> query(std::string_view name) const;
    // The body as JSON with its key order kept, or null when it is not JSON.
    nlohmann::ordered_json json() const;
};

struct WeixinReply {
    int status = 200;
    std::string body{};
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};  // wait this long before answering
    bool hold = false;                   // never answer; keep the connection until the client closes it
    bool drop = false;                   // close the connection without answering
    HeaderList headers{};                // further headers of the reply (a redirect's Location)

    static WeixinReply json(const nlohmann::ordered_json& body, int status = 200,
                            std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    static WeixinReply text(std::string body, int status = 200, std::string content_type = "text/plain");
    static WeixinReply held();
    static WeixinReply dropped();
};

class FakeWeixinServer {
public:
    static constexpr const char* kGetUpdates = "/ilink/bot/getupdates";
    static constexpr const char* kSendMessage = "/ilink/bot/sendmessage";
    static constexpr const char* kSendTyping = "/ilink/bot/sendtyping";
    static constexpr const char* kGetConfig = "/ilink/bot/getconfig";
    static constexpr const char* kGetUploadUrl = "/ilink/bot/getuploadurl";
    static constexpr const char* kCdnUpload = "/c2c/upload";
    static constexpr const char* kGetBotQrcode = "/ilink/bot/get_bot_qrcode";
    static constexpr const char* kGetQrcodeStatus = "/ilink/bot/get_qrcode_status";

    using Handler = std::function<WeixinReply(const WeixinRequest&)>;

    FakeWeixinServer();
    ~FakeWeixinServer();
    FakeWeixinServer(const FakeWeixinServer&) = delete;
    FakeWeixinServer& operator=(const FakeWeixinServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>/" (what a client takes as its base address).
    std::string base_url() const;
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "") const;

    // Queued replies of a path are given first, one per request, in order.
    void enqueue(std::string path, WeixinReply reply);
    // Replaces the default answer of a path (used when its queue is empty).
    void route(std::string path, Handler handler);

    // ---- scripted bot replies ----
    // A getupdates reply: ret 0, the messages, the next cursor (omitted when nullopt) and, when given,
    // the long-poll time-out the server asks for.
    void reply_updates(std::vector<nlohmann::ordered_json> msgs, std::optional<std::string> next_cursor,
                       std::optional<int> longpolling_timeout_ms = std::nullopt,
                       std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // {"ret": ret, "errcode": -14, "errmsg": "session timeout"} on `path`.
    void reply_session_expired(std::string path = kGetUpdates, int ret = -1);
    // {"ret": ret, "errcode": errcode, "errmsg": errmsg} on `path`.
    void reply_ret_error(std::string path, int ret, int errcode, std::string errmsg);
    void reply_status(std::string path, int status, std::string body);
    void reply_not_json(std::string path, std::string body = "<html>gateway</html>");
    // The status route's answer: {"status": status} merged with `extra`.
    void reply_qr_status(std::string status, nlohmann::ordered_json extra = nlohmann::ordered_json::object());

    // An incoming text message as the platform sends it.
    static nlohmann::ordered_json text_message(std::string from_user_id, std::string text, std::int64_t message_id,
                                               std::string context_token = "ctx-token");

    // ---- what arrived ----
    std::vector<WeixinRequest> requests() const;
    std::vector<WeixinRequest> requests(std::string_view path) const;
    std::size_t request_count(std::string_view path = {}) const;
    // Waits (bounded) until at least `count` requests (to `path`, or to any path) have arrived.
    bool wait_for_requests(std::size_t count, std::string_view path = {},
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Connections the client closed while the server held them (held or delayed replies).
    std::size_t client_closes() const;
    bool wait_for_client_closes(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The messages a bot interface hands out through getupdates, one a poll, each kept until a poll's
// cursor is past it (a reply the client gave up on, a poll cut by an exit, takes nothing); a poll with
// nothing to hand out is answered after 20 ms. serve() takes the server's getupdates route over.
class WeixinInbox {
public:
    void serve(FakeWeixinServer& bot);
    // Queues `message` as the next one, numbered from 1 on.
    void queue(nlohmann::ordered_json message);
    // The numbers of the messages no poll has taken yet, in order.
    std::vector<int> untaken() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::pair<int, nlohmann::ordered_json>> pending_;
    int queued_ = 0;
};

// A media CDN upload route for files too large to hold: it reads each request's body piece by piece as
// it arrives (never whole), hands every piece to `on_piece`, answers 200 and closes the connection.
// One request at a time, on its own thread, on 127.0.0.1.
class StreamingCdnSink {
public:
    using PieceHandler = std::function<void(std::string_view)>;

    explicit StreamingCdnSink(PieceHandler on_piece);
    ~StreamingCdnSink();
    StreamingCdnSink(const StreamingCdnSink&) = delete;
    StreamingCdnSink& operator=(const StreamingCdnSink&) = delete;

    // "http://127.0.0.1:<port>/c2c/upload".
    std::string url() const;
    // Body bytes received by all requests so far, and the Content-Length the last request announced.
    std::uint64_t bytes_received() const;
    std::uint64_t last_content_length() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tovalin::test
