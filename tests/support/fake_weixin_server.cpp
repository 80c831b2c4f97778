#include "support/fake_weixin_server.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using ordered_json = nlohmann::ordered_json;

namespace tovalin::test {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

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

std::optional<std::string> WeixinRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    return std::nullopt;
}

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

struct FakeWeixinServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::uint16_t port = 0;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Handler, std::less<>> routes;
    std::map<std::string, std::deque<WeixinReply>, std::less<>> queued;
    std::vector<WeixinRequest> received;
    std::size_t closes = 0;
    int upload_counter = 0;

    WeixinReply pick(const WeixinRequest& request) {
        Handler handler;
        {
            std::lock_guard lock(mutex);
            if (auto it = queued.find(request.path); it != queued.end() && !it->second.empty()) {
                auto reply = std::move(it->second.front());
                it->second.pop_front();
                return reply;
            }
            if (auto it = routes.find(request.path); it != routes.end()) handler = it->second;
        }
        if (handler) return handler(request);
        return WeixinReply::json({{"errcode", 404}, {"errmsg", "no route for " + request.path}}, 404);
    }

    void record(WeixinRequest request) {
        std::lock_guard lock(mutex);
        received.push_back(std::move(request));
        changed.notify_all();
    }

    asio::awaitable<void> hold(tcp::socket& socket) {
        char sink[512];
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
            if (ec) break;
        }
        std::lock_guard lock(mutex);
        ++closes;
        changed.notify_all();
    }

    asio::awaitable<void> session(tcp::socket socket) {
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(256u * 1024 * 1024);
            auto [ec, n] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            auto req = parser.release();

            WeixinRequest rec;
            rec.method = std::string(req.method_string());
            rec.target = std::string(req.target());
            rec.path = rec.target.substr(0, rec.target.find('?'));
            for (const auto& field : req) rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            rec.body = req.body();
            const bool keep_alive = req.keep_alive();
            WeixinReply reply = pick(rec);
            record(std::move(rec));

            if (reply.delay.count() > 0) {
                asio::steady_timer timer(io, reply.delay);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            if (reply.hold) {
                co_await hold(socket);
                co_return;
            }
            if (reply.drop) {
                boost::system::error_code ignored;
                socket.shutdown(tcp::socket::shutdown_both, ignored);
                socket.close(ignored);
                co_return;
            }
            std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                               std::string(http::obsolete_reason(static_cast<http::status>(reply.status))) + "\r\n";
            head += "Content-Type: " + reply.content_type + "\r\n";
            head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
            if (!keep_alive) head += "Connection: close\r\n";
            head += "\r\n" + reply.body;
            auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
            if (wec || !keep_alive) co_return;
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io, session(std::move(socket)), asio::detached);
        }
    }
};

FakeWeixinServer::FakeWeixinServer() : impl_(std::make_unique<Impl>()) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();

    // The platform's defaults.
    route(kGetUpdates, [](const WeixinRequest&) { return WeixinReply::held(); });
    route(kSendMessage, [](const WeixinRequest&) { return WeixinReply::json(ordered_json::object()); });
    route(kSendTyping, [](const WeixinRequest&) { return WeixinReply::json({{"ret", 0}}); });
    route(kGetConfig, [](const WeixinRequest&) {
        return WeixinReply::json({{"ret", 0}, {"errmsg", ""}, {"typing_ticket", "ticket-default"}});
    });
    route(kGetUploadUrl, [this](const WeixinRequest& request) {
        int n = 0;
        {
            std::lock_guard lock(impl_->mutex);
            n = ++impl_->upload_counter;
        }
        const auto body = request.json();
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
        reply.content_type = "application/octet-stream";
        return reply;
    });
    route(kGetBotQrcode, [this](const WeixinRequest&) {
        return WeixinReply::json({{"ret", 0},
                                  {"qrcode", "qr-ticket-1"},
                                  {"qrcode_img_content", url("/qr/qr-ticket-1")}});
    });
    route(kGetQrcodeStatus, [](const WeixinRequest&) { return WeixinReply::json({{"status", "wait"}}); });

    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeWeixinServer::~FakeWeixinServer() {
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t FakeWeixinServer::port() const { return impl_->port; }

std::string FakeWeixinServer::base_url() const { return url("/"); }

std::string FakeWeixinServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

void FakeWeixinServer::enqueue(std::string path, WeixinReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->queued[std::move(path)].push_back(std::move(reply));
}

void FakeWeixinServer::route(std::string path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[std::move(path)] = std::move(handler);
}

void FakeWeixinServer::reply_updates(std::vector<ordered_json> msgs, std::optional<std::string> next_cursor,
                                     std::optional<int> longpolling_timeout_ms, std::chrono::milliseconds delay) {
    ordered_json body;
    body["ret"] = 0;
    body["msgs"] = ordered_json::array();
    for (auto& m : msgs) body["msgs"].push_back(std::move(m));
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
    for (auto& [key, value] : extra.items()) body[key] = value;
    enqueue(kGetQrcodeStatus, WeixinReply::json(body));
}

ordered_json FakeWeixinServer::text_message(std::string from_user_id, std::string text, std::int64_t message_id,
                                            std::string context_token) {
    ordered_json item;
    item["type"] = 1;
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
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

std::vector<WeixinRequest> FakeWeixinServer::requests(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<WeixinRequest> out;
    for (const auto& r : impl_->received)
        if (r.path == path) out.push_back(r);
    return out;
}

std::size_t FakeWeixinServer::request_count(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    if (path.empty()) return impl_->received.size();
    return static_cast<std::size_t>(std::count_if(impl_->received.begin(), impl_->received.end(),
                                                  [&](const WeixinRequest& r) { return r.path == path; }));
}

bool FakeWeixinServer::wait_for_requests(std::size_t count, std::string_view path, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] {
        if (path.empty()) return impl_->received.size() >= count;
        return static_cast<std::size_t>(std::count_if(impl_->received.begin(), impl_->received.end(),
                                                      [&](const WeixinRequest& r) { return r.path == path; })) >= count;
    });
}

std::size_t FakeWeixinServer::client_closes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->closes;
}

bool FakeWeixinServer::wait_for_client_closes(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->closes >= count; });
}

}  // namespace tovalin::test
