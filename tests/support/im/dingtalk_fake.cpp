/*
 * Plays DingTalk from two sides over one shared state: REST handlers that hand out tokens and
 * tickets, and a WebSocket server on its own io thread that spends the tickets. A client gets a
 * ticket from open_route and upgrades in serve. A frame then goes from push through the newest
 * connection's queue to write_loop, and the answer comes back through serve's read loop into
 * record, which files it under its messageId. One mutex guards the counters and records, and one
 * condition variable wakes the wait methods. A push needs an open connection, so a test calls
 * wait_for_connections first.
 */
#include "support/im/dingtalk_fake.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/ws_server.h"

namespace tovalin::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The subscription open_route insists on before it gives out a ticket. The default topic of
// push_callback in the header is the same text, so the two must change together.
constexpr const char* kBotTopic = "/v1.0/im/bot/messages/get";

// One pass from left to right, so a decoded character is not decoded again: "a%2Bb+c" becomes "a+b
// c", with the escaped plus kept and the bare one turned into a space.
std::string url_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two characters after the percent sign; a cut-off one at the end, such as
        // "%4", is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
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

// The query parameter `name` of a request target, decoded.
std::optional<std::string> query_param(std::string_view target, std::string_view name) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        // The first match wins, and names are compared undecoded. A name without "=" gives an
        // empty string rather than nullopt: for "/connect?ticket=t1&x", x is "" and y is nullopt.
        if (pair.substr(0, eq) == name) return url_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
        // Without this the last pair would loop forever: npos + 1 wraps to 0, and remove_prefix(0)
        // makes no progress.
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

std::string hmac_sha256_base64(const std::string& key, const std::string& data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), mac, &len);
    // Base64 takes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a
    // terminating NUL. A SHA-256 MAC of 32 bytes needs 4 * (34 / 3) + 1 = 45; n comes back as 44,
    // and the resize cuts the NUL off.
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(len));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Wall-clock time, because it is compared with timestamps a client made from its own clock. Reply
// delays use the steady Clock instead, which clock adjustments don't move.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Members are destroyed in reverse order, so io has to stay declared before the acceptor and the
// live connections, whose sockets and timers are bound to it.
struct DingTalkFake::Impl {
    Options options;
    FakeHttpServer rest;

    asio::io_context io;
    // Keeps io.run() from returning while nothing is pending; the destructor resets it to let the
    // thread finish.
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    tcp::acceptor acceptor{io};
    std::thread thread;

    // Shared by serve, write_loop and the live list, so it lasts until the last of them lets go.
    // The queue, the timer and the open flag have no lock and must be touched on the io thread
    // alone.
    struct Connection {
        WsServerConnection ws;
        std::deque<std::string> queue;
        // A signal rather than a clock: write_loop waits on it with an expiry that is out of
        // reach, and cancelling it means "look at queue and open again".
        asio::steady_timer wake;
        bool open = true;
        explicit Connection(tcp::socket socket) : ws(std::move(socket)), wake(ws.get_executor()) {}
    };
    // What became of one pushed frame, kept under its messageId. The optionals fill in as it is
    // written and then answered; a second answer is reported as a problem and doesn't replace the
    // first.
    struct Pushed {
        std::string type;
        std::string topic;
        json frame;
        std::optional<Clock::time_point> written;
        std::optional<Clock::time_point> answered;
        std::optional<json> reply;
    };

    // Held by the REST handlers, the io thread and the test's threads for the fields below. The
    // live list is changed under it as well, but the io thread reads that list without it, so
    // changes to the list must stay on the io thread.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::size_t tokens = 0;
    std::set<std::string> live_tokens;
    std::set<std::string> unused_tickets;
    std::size_t tickets = 0;
    std::vector<std::string> used_tickets;
    std::size_t connections = 0;
    std::size_t refused = 0;
    std::size_t next_id = 0;
    // Numbers both processQueryKeys and media ids: a robot send followed by an upload gives
    // query-key-1 and media-2.
    std::size_t query_keys = 0;
    std::vector<std::shared_ptr<Connection>> live;  // in connection order; touched on the io thread
    std::size_t open_count = 0;
    std::map<std::string, Pushed> pushed;
    std::vector<json> received;
    std::vector<std::string> problems;

    // Takes the mutex itself, so a caller must not hold it. The prefixes share one counter: if a
    // ping is the first push, it uses opaque-1 for its data and msg-2 for its messageId.
    std::string new_id(const char* prefix) {
        std::lock_guard lock(mutex);
        return std::string(prefix) + std::to_string(++next_id);
    }

    // ---- REST -----------------------------------------------------------------------------------------

    ScriptedReply token_route(const RecordedRequest& r) {
        const json body = r.json();
        // The object check has to come first, since value() throws on any other kind of JSON. The
        // same order is kept in the other routes that read a body.
        if (!body.is_object() || body.value("appKey", "") != options.app_key || body.value("appSecret", "") != options.app_secret)
            return ScriptedReply::json({{"code", "invalidClientIdOrSecret"}, {"message", "无效的clientId或者clientSecret"}}, 400);
        std::lock_guard lock(mutex);
        std::string token = "ding-token-" + std::to_string(++tokens);
        // Nothing takes a token out of this set again, so it stays good for the fake's lifetime
        // whatever expireIn says.
        live_tokens.insert(token);
        return ScriptedReply::json({{"accessToken", token}, {"expireIn", 7200}});
    }

    // Releases the mutex on return, so a route must call this before it takes the lock itself;
    // calling it with the lock held would deadlock.
    bool authorised(const RecordedRequest& r) {
        const auto token = r.header("x-acs-dingtalk-access-token");
        std::lock_guard lock(mutex);
        return token && live_tokens.count(*token);
    }

    static ScriptedReply unauthorised() {
        return ScriptedReply::json({{"code", "InvalidAuthentication"}, {"message", "不合法的access_token"}}, 401);
    }

    ScriptedReply robot_route(const RecordedRequest& r) {
        // The token is checked before the body, so a request with a bad token gets 401 even when
        // its robotCode is wrong too.
        if (!authorised(r)) return unauthorised();
        const json body = r.json();
        if (!body.is_object() || body.value("robotCode", "") != options.app_key)
            return ScriptedReply::json({{"code", "invalidParameter.robotCode"}, {"message", "robotCode 无效"}}, 400);
        std::lock_guard lock(mutex);
        return ScriptedReply::json({{"processQueryKey", "query-key-" + std::to_string(++query_keys)}});
    }

    // Needs no access token: the credentials travel in the body. The ticket is stored as unused
    // here, and serve takes it out when a client connects with it.
    ScriptedReply open_route(const RecordedRequest& r) {
        const json body = r.json();
        if (!body.is_object() || body.value("clientId", "") != options.app_key ||
            body.value("clientSecret", "") != options.app_secret)
            return ScriptedReply::json({{"code", "invalidClientIdOrSecret"}, {"message", "无效的clientId或者clientSecret"}}, 400);
        bool subscribed = false;
        if (body.contains("subscriptions") && body["subscriptions"].is_array())
            for (const auto& s : body["subscriptions"])
                if (s.is_object() && s.value("type", "") == "CALLBACK" && s.value("topic", "") == kBotTopic) subscribed = true;
        if (!subscribed) return ScriptedReply::json({{"code", "invalidParameter"}, {"message", "subscriptions 无效"}}, 400);
        std::lock_guard lock(mutex);
        // The counter alone makes the ticket unique; two tickets made in the same millisecond
        // still differ.
        std::string ticket = "ticket-" + std::to_string(++tickets) + "-" + std::to_string(now_ms());
        unused_tickets.insert(ticket);
        // The port is asked of the acceptor because it was bound to port 0 and the system picked
        // the number.
        return ScriptedReply::json(
            {{"endpoint", "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/connect"}, {"ticket", ticket}});
    }

    // Refusals are told by errcode in the body, with no error status passed, unlike the 400, 401
    // and 404 of the other routes. A client has to read the body to notice them.
    ScriptedReply webhook_route(const RecordedRequest& r) {
        if (query_param(r.target, "access_token").value_or("") != options.webhook_token)
            return ScriptedReply::json({{"errcode", 300001}, {"errmsg", "token is not exist"}});
        if (!options.webhook_secret.empty()) {
            const auto timestamp = query_param(r.target, "timestamp");
            const auto sign = query_param(r.target, "sign");
            if (!timestamp || !sign) return ScriptedReply::json({{"errcode", 310000}, {"errmsg", "sign not match"}});
            const std::int64_t ts = std::stoll(*timestamp);
            // The window is 3,600,000 ms, one hour, to either side: a timestamp too far in the
            // future is refused as well.
            if (std::llabs(now_ms() - ts) > 3600 * 1000)
                return ScriptedReply::json({{"errcode", 310000}, {"errmsg", "timestamp too old"}});
            // The secret is both the key and the second line of the signed text. The sign was
            // URL-decoded above, so a client must escape a "+" in its Base64; sent bare it arrives
            // as a space and doesn't match.
            if (*sign != hmac_sha256_base64(options.webhook_secret, *timestamp + "\n" + options.webhook_secret))
                return ScriptedReply::json({{"errcode", 310000}, {"errmsg", "sign not match"}});
        }
        return ScriptedReply::json({{"errcode", 0}, {"errmsg", "ok"}});
    }

    void install_routes() {
        rest.route("/v1.0/oauth2/accessToken", [this](const RecordedRequest& r) { return token_route(r); });
        rest.route("/v1.0/gateway/connections/open", [this](const RecordedRequest& r) { return open_route(r); });
        rest.route("/v1.0/robot/groupMessages/send", [this](const RecordedRequest& r) { return robot_route(r); });
        rest.route("/v1.0/robot/oToMessages/batchSend", [this](const RecordedRequest& r) { return robot_route(r); });
        rest.route("/robot/send", [this](const RecordedRequest& r) { return webhook_route(r); });
        // Makes a route with a fixed answer. The inner lambda holds its own copy of the answer,
        // since the parameter is gone when a request comes in, and the token is checked again on
        // each request.
        auto authorised_json = [this](json answer) {
            return [this, answer](const RecordedRequest& r) { return authorised(r) ? ScriptedReply::json(answer) : unauthorised(); };
        };
        rest.route("/v1.0/im/conversations/messages/query", authorised_json({{"messageList", json::array()}}));
        rest.route("/v1.0/im/conversations/get", authorised_json({{"openConversationId", "cid-1"}, {"title", "群"}}));
        rest.route("/v1.0/im/conversations/members/query", authorised_json({{"memberInfoList", json::array()}}));
        rest.route("/v1.0/contact/users/me", authorised_json({{"result", {{"staffId", "me-1"}, {"name", "我"}}}}));
        rest.route("/v1.0/contact/users", authorised_json({{"result", {{"userList", json::array()}}}}));
        rest.route("/v1.0/contact/users/search", authorised_json({{"result", json::array()}}));
        rest.route("/v1.0/robot/mediaFiles/upload", [this](const RecordedRequest& r) {
            if (!authorised(r)) return unauthorised();
            std::lock_guard lock(mutex);
            return ScriptedReply::json({{"mediaId", "media-" + std::to_string(++query_keys)}});
        });
        // The download path has the media id in its middle, so it is matched by prefix and suffix.
        // The body repeats the path, which lets a test see which file was fetched.
        rest.fallback([this](const RecordedRequest& r) {
            if (r.path.starts_with("/v1.0/robot/mediaFiles/") && r.path.ends_with("/download")) {
                if (!authorised(r)) return unauthorised();
                return ScriptedReply::text("file-bytes:" + r.path, 200, "application/octet-stream");
            }
            return ScriptedReply::json({{"code", "NotFound"}, {"message", "no route " + r.path}}, 404);
        });
    }

    // ---- stream ---------------------------------------------------------------------------------------

    asio::awaitable<void> accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            // Closing the acceptor in the destructor completes the pending accept with an error,
            // and that ends the loop.
            if (ec) co_return;
            // Spawned rather than awaited, so that the next client can connect while this one is
            // still being served.
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        auto conn = std::make_shared<Connection>(std::move(socket));
        boost::system::error_code ec;
        const auto req = co_await conn->ws.read_request(ec);
        if (ec) co_return;
        const std::string ticket = query_param(req.target, "ticket").value_or("");
        bool good;
        {
            std::lock_guard lock(mutex);
            // The erase makes a ticket good for one use: it returns 1 the first time and 0 after
            // that. A plain request that is no upgrade doesn't reach the erase and leaves the
            // ticket unspent.
            good = req.is_upgrade && unused_tickets.erase(ticket) == 1;
            if (!good) ++refused;
        }
        if (!good) {
            co_await conn->ws.refuse(403, {}, std::string("ticket refused"), ec);
            changed.notify_all();
            co_return;
        }
        co_await conn->ws.accept(ec);
        if (ec) co_return;
        conn->ws.set_binary(false);
        {
            // Counted after the handshake has succeeded, so waiters don't see a half-open
            // connection. Adding it at the back is what makes live.back() the newest one.
            std::lock_guard lock(mutex);
            used_tickets.push_back(ticket);
            ++connections;
            ++open_count;
            live.push_back(conn);
        }
        changed.notify_all();
        // Writing gets its own coroutine because this one stays in the read loop until the
        // connection ends.
        asio::co_spawn(io, write_loop(conn), asio::detached);
        for (;;) {
            std::string frame = co_await conn->ws.read(ec);
            if (ec) break;
            record(frame);
        }
        // Both lines are needed: the cancel ends write_loop's wait, and the cleared flag makes it
        // leave instead of waiting again.
        conn->open = false;
        conn->wake.cancel();
        {
            std::lock_guard lock(mutex);
            --open_count;
            std::erase(live, conn);
        }
        changed.notify_all();
    }

    // The one place that writes pushed frames to this connection, so they go out one at a time and
    // in the order they were queued.
    asio::awaitable<void> write_loop(std::shared_ptr<Connection> conn) {
        while (conn->open) {
            while (!conn->queue.empty() && conn->open) {
                std::string text = std::move(conn->queue.front());
                conn->queue.pop_front();
                {
                    std::lock_guard lock(mutex);
                    const json frame = json::parse(text);
                    const std::string id = frame["headers"].value("messageId", "");
                    // Stamped before the write starts, so that a quick answer can't be recorded
                    // ahead of it and give a negative delay.
                    pushed[id].written = Clock::now();
                }
                boost::system::error_code ec;
                co_await conn->ws.write(std::move(text), ec);
                if (ec) co_return;
            }
            // No wake-up is lost between finding the queue empty and starting to wait: pushes are
            // queued on this same thread, and there is no suspension point in between.
            conn->wake.expires_at(asio::steady_timer::time_point::max());
            boost::system::error_code ec;
            co_await conn->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    void record(const std::string& text) {
        // Taken before parsing and locking, so that neither adds to the measured delay.
        const auto at = Clock::now();
        // With false as the last argument bad JSON gives a discarded value instead of an
        // exception, and the text can be reported below.
        json frame = json::parse(text, nullptr, false);
        std::lock_guard lock(mutex);
        if (frame.is_discarded() || !frame.is_object()) {
            problems.push_back("not a JSON object: " + text);
            received.push_back(text);
            changed.notify_all();
            return;
        }
        received.push_back(frame);
        const json headers = frame.value("headers", json::object());
        const std::string id = headers.is_object() ? headers.value("messageId", "") : "";
        auto it = pushed.find(id);
        if (it == pushed.end()) {
            problems.push_back("answer to no pushed frame: " + text);
        } else if (it->second.reply) {
            problems.push_back("second answer to " + id);
        } else {
            // Mismatches are noted, yet the answer is stored all the same. wait_for_reply
            // therefore returns a wrong answer too, and a test has to look at problems() to catch
            // it.
            if (frame.value("code", 0) != 200) problems.push_back("code is not 200: " + text);
            if (frame.value("message", "") != "OK") problems.push_back("message is not OK: " + text);
            if (!frame.contains("data") || !frame["data"].is_string()) problems.push_back("data is no JSON text: " + text);
            if (it->second.topic == "ping" && frame.value("data", "") != it->second.frame.value("data", ""))
                problems.push_back("ping data not echoed: " + text);
            it->second.answered = at;
            it->second.reply = frame;
        }
        changed.notify_all();
    }

    std::string push(std::string type, std::string topic, std::string data) {
        const std::string id = new_id("msg-");
        json headers = {{"appId", "app-1"},
                        {"connectionId", "conn-1"},
                        {"contentType", "application/json"},
                        {"messageId", id},
                        {"time", std::to_string(now_ms())},
                        {"topic", topic}};
        // The data field is a string holding JSON text, not a nested object; record expects the
        // same form in the answer.
        json frame = {{"specVersion", "1.0"}, {"type", type}, {"headers", headers}, {"data", data}};
        {
            std::lock_guard lock(mutex);
            if (open_count == 0) return {};
            // Registered before it is handed to the io thread, so the entry exists by the time the
            // frame is written or answered.
            pushed[id] = Pushed{type, topic, frame, std::nullopt, std::nullopt, std::nullopt};
        }
        // The queues belong to the io thread, so the frame is posted there. If the last connection
        // closes in the meantime the frame is dropped, though its id has been returned; waiting
        // for its reply then times out.
        asio::post(io, [this, text = frame.dump()] {
            if (live.empty()) return;
            auto conn = live.back();
            conn->queue.push_back(text);
            conn->wake.cancel();
        });
        return id;
    }
};

DingTalkFake::DingTalkFake() : DingTalkFake(Options{}) {}

// The order matters: the acceptor is bound before the routes go in, because open_route reads its
// port, and the io thread starts last, when nothing else here still touches its objects.
DingTalkFake::DingTalkFake(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->acceptor.open(tcp::v4());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    impl_->acceptor.listen();
    impl_->install_routes();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// The teardown is posted because the acceptor and the connections belong to the io thread.
// Resetting the guard lets run() return once the coroutines have ended, and the join keeps impl_
// alive until then.
DingTalkFake::~DingTalkFake() {
    asio::post(impl_->io, [impl = impl_.get()] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
        for (auto& conn : impl->live) {
            conn->open = false;
            conn->wake.cancel();
            conn->ws.drop();
        }
        impl->guard.reset();
    });
    impl_->thread.join();
}

const DingTalkFake::Options& DingTalkFake::options() const { return impl_->options; }
FakeHttpServer& DingTalkFake::rest() { return impl_->rest; }
std::string DingTalkFake::base_url() const { return impl_->rest.url(); }
std::string DingTalkFake::webhook_url() const { return impl_->rest.url("/robot/send?access_token=" + impl_->options.webhook_token); }
std::uint16_t DingTalkFake::stream_port() const { return impl_->acceptor.local_endpoint().port(); }

std::size_t DingTalkFake::tokens_issued() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->tokens;
}

std::vector<RecordedRequest> DingTalkFake::requests_to(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : impl_->rest.requests())
        if (r.path == path) out.push_back(std::move(r));
    return out;
}

std::size_t DingTalkFake::tickets_issued() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->tickets;
}

std::vector<std::string> DingTalkFake::tickets_used() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->used_tickets;
}

std::size_t DingTalkFake::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

std::size_t DingTalkFake::open_connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->open_count;
}

std::size_t DingTalkFake::refused_upgrades() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->refused;
}

// The count includes connections closed since, so one must also be open now. After a reconnect, a
// count of 2 is met while the second connection is up. Returns false on timeout.
bool DingTalkFake::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->connections >= count && impl_->open_count > 0; });
}

// True at once if no client has connected yet, so wait for the connection first.
bool DingTalkFake::wait_all_closed(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->open_count == 0; });
}

std::string DingTalkFake::push_callback(const nlohmann::json& payload, std::string topic) {
    return impl_->push("CALLBACK", std::move(topic), payload.dump());
}

// The fresh opaque value ties the echo to this ping: the data of an earlier one would not match.
std::string DingTalkFake::push_ping() {
    return impl_->push("SYSTEM", "ping", json({{"opaque", impl_->new_id("opaque-")}}).dump());
}

// Queues the frame and leaves the socket open; closing the connection is up to the client.
std::string DingTalkFake::push_disconnect() {
    return impl_->push("SYSTEM", "disconnect", json({{"reason", "server restarting"}}).dump());
}

// The open count and the live list are not changed here but by serve, once its read ends.
void DingTalkFake::drop_connection() {
    asio::post(impl_->io, [impl = impl_.get()] {
        if (impl->live.empty()) return;
        impl->live.back()->ws.drop();
    });
}

// The condition is tested before the first sleep, so an answer that is already in returns at once.
// An unknown id or a timeout gives nullopt.
std::optional<nlohmann::json> DingTalkFake::wait_for_reply(const std::string& message_id, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    std::optional<json> out;
    impl_->changed.wait_for(lock, timeout, [&] {
        auto it = impl_->pushed.find(message_id);
        if (it != impl_->pushed.end() && it->second.reply) out = it->second.reply;
        return out.has_value();
    });
    return out;
}

// Gives nullopt until the frame has been both written and answered.
std::optional<std::chrono::nanoseconds> DingTalkFake::reply_delay(const std::string& message_id) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->pushed.find(message_id);
    if (it == impl_->pushed.end() || !it->second.written || !it->second.answered) return std::nullopt;
    return *it->second.answered - *it->second.written;
}

std::vector<nlohmann::json> DingTalkFake::received() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

std::vector<std::string> DingTalkFake::problems() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->problems;
}

}  // namespace tovalin::test
