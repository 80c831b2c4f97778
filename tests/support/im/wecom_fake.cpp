/*
 * Provides two in-process servers for tests: a WebSocket robot endpoint and an HTTP API with
 * scripted answers. The robot server runs its coroutines on one loop thread; test calls that touch
 * a connection are posted to that loop, while recorded frames, counters and the chosen subscribe
 * answer are shared under a mutex, with a condition variable waking the wait functions. Outgoing
 * frames pass through a queue per connection that a single writer drains. The HTTP server issues
 * numbered tokens, and its fallback handler checks the token, then scripted failures, then the
 * path.
 */
#include "support/im/wecom_fake.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/ws_server.h"
#include "utils/text.h"

namespace tovalin::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ordered_json = nlohmann::ordered_json;

namespace {

std::string made_up_req_id() {
    std::string id = utils::uuid4();
    std::erase(id, '-');
    return id;
}

// Gives an empty string for a missing or non-string cmd, and also for JSON that is not an object,
// because find() then returns end(). Callers can pass whatever a client sent.
std::string cmd_of(const ordered_json& frame) {
    const auto it = frame.find("cmd");
    return it != frame.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

std::string req_id_of(const ordered_json& frame) {
    const auto h = frame.find("headers");
    if (h == frame.end() || !h->is_object()) return {};
    const auto r = h->find("req_id");
    return r != h->end() && r->is_string() ? r->get<std::string>() : std::string{};
}

}  // namespace

// ---- the smart-robot WebSocket -------------------------------------------------------------------------

struct WecomRobotServer::Impl : std::enable_shared_from_this<WecomRobotServer::Impl> {
    // Belongs to the loop thread, which reads and writes these fields without the mutex.
    struct Conn {
        // Stays 0 until the handshake succeeds, then takes the connection's number, counted from
        // 1; newest() relies on this to skip unfinished handshakes.
        int id = 0;
        std::unique_ptr<WsServerConnection> ws;
        std::deque<std::optional<std::string>> out;  // nullopt: the closing handshake
        std::deque<std::string> pings_out;           // WebSocket pings, sent before the next frame
        // True while a write_all() coroutine serves this connection, which keeps writes from
        // overlapping.
        bool writing = false;
        // Cleared by session() when the handshake or reading fails; the writer then stops, even
        // with items left in its queues.
        bool open = true;
    };

    asio::io_context io;
    // Keeps io.run() from returning for lack of work until shutdown() releases it.
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::uint16_t port = 0;

    mutable std::mutex mutex;
    // Notified after changes to the frames and counters; each waiter then checks its own condition
    // again.
    mutable std::condition_variable changed;
    std::vector<WecomFrame> frames;
    std::vector<std::shared_ptr<Conn>> conns;  // loop only
    int accepted = 0;
    int open_count = 0;
    int ping_count = 0;
    std::map<std::string, int> pongs;  // by payload
    Subscribe subscribe = Subscribe::accept;
    int refuse_code = 40058;

    // Has to run on an Impl already owned by a shared_ptr, since shared_from_this() throws
    // otherwise; that is why the server's constructor calls it after make_shared.
    void start() {
        acceptor.open(tcp::v4());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        // Port 0 lets the system pick a free port, so tests can run side by side. The number is
        // read back before the thread starts and stays the same, so port() needs no lock.
        acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        asio::co_spawn(io, accept_loop(shared_from_this()), asio::detached);
        thread = std::thread([this] { io.run(); });
    }

    void shutdown() {
        // Posted because `conns` may be touched only on the loop, and before the guard is
        // released, so that run() cannot return without executing it. Closing the acceptor ends
        // accept_loop() with an error, and dropping the sockets ends the sessions.
        asio::post(io, [self = shared_from_this()] {
            boost::system::error_code ec;
            self->acceptor.close(ec);
            for (auto& c : self->conns) c->ws->drop();
            self->conns.clear();
        });
        // Every coroutine ends once its socket is closed; the loop then runs out of work.
        guard.reset();
        if (thread.joinable()) thread.join();
    }

    // Takes the shared_ptr by value, so the coroutine's own copy keeps the Impl alive across each
    // suspension.
    static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
        for (;;) {
            boost::system::error_code ec;
            auto socket = co_await self->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            socket.set_option(tcp::no_delay(true), ec);
            auto conn = std::make_shared<Conn>();
            conn->ws = std::make_unique<WsServerConnection>(std::move(socket));
            // Listed before the handshake, so that shutdown() also reaches a client that has
            // connected but not finished upgrading.
            self->conns.push_back(conn);
            asio::co_spawn(self->io, session(self, conn), asio::detached);
        }
    }

    static asio::awaitable<void> session(std::shared_ptr<Impl> self, std::shared_ptr<Conn> conn) {
        auto& ws = *conn->ws;
        boost::system::error_code ec;
        ws.use_server_timeouts();
        // The ping and pong handlers only count and notify under the mutex, so tests can wait for
        // control frames that never appear among the recorded JSON frames.
        ws.on_ping([self] {
            std::lock_guard lock(self->mutex);
            ++self->ping_count;
            self->changed.notify_all();
        });
        ws.on_pong([self](std::string payload) {
            std::lock_guard lock(self->mutex);
            ++self->pongs[payload];
            self->changed.notify_all();
        });
        co_await ws.accept(ec);
        // A failed handshake leaves both counters alone, so connections() counts only upgraded
        // clients.
        if (ec) {
            conn->open = false;
            std::erase(self->conns, conn);
            co_return;
        }
        ws.set_binary(false);
        {
            std::lock_guard lock(self->mutex);
            // The number and both counters change under one lock, so a test woken by
            // wait_connections() knows that the handshake is complete and that push() can find the
            // connection while it stays open.
            conn->id = ++self->accepted;
            ++self->open_count;
            self->changed.notify_all();
        }
        for (;;) {
            const std::string text = co_await ws.read(ec);
            if (ec) break;
            auto parsed = utils::json_parse(text);
            // Text that does not parse is neither recorded nor answered, and the connection stays
            // open.
            if (!parsed) continue;
            const std::string cmd = cmd_of(*parsed);
            const std::string req_id = req_id_of(*parsed);
            Subscribe answer;
            int code;
            {
                std::lock_guard lock(self->mutex);
                // Recorded before any answer is queued, so a client that has seen the answer finds
                // its request in frames(). The subscribe setting is copied under the same lock, so
                // one frame gets a matching answer and code even if a test changes them meanwhile.
                self->frames.push_back({conn->id, *parsed, std::chrono::steady_clock::now()});
                self->changed.notify_all();
                answer = self->subscribe;
                code = self->refuse_code;
            }
            // Only the subscribe command follows the scripted mode; other frames are acknowledged
            // if they carry a req_id, since without one the answer could not be matched to its
            // request.
            if (cmd == "aibot_subscribe") {
                switch (answer) {
                    case Subscribe::accept:
                        send(self, conn, {{"cmd", "aibot_subscribe"}, {"headers", {{"req_id", req_id}}},
                                          {"body", {{"errcode", 0}, {"errmsg", "ok"}}}});
                        break;
                    // The modes without a cmd put errcode and errmsg at the top level instead of
                    // inside "body", so tests can cover both reply shapes.
                    case Subscribe::accept_without_cmd:
                        send(self, conn, {{"headers", {{"req_id", req_id}}}, {"errcode", 0}, {"errmsg", "ok"}});
                        break;
                    case Subscribe::refuse:
                        send(self, conn, {{"cmd", "aibot_subscribe"}, {"headers", {{"req_id", req_id}}},
                                          {"body", {{"errcode", code}, {"errmsg", "invalid secret"}}}});
                        break;
                    case Subscribe::refuse_without_cmd:
                        send(self, conn, {{"headers", {{"req_id", req_id}}}, {"errcode", code}, {"errmsg", "invalid secret"}});
                        break;
                    // Sends nothing and keeps the connection open, so the client has to rely on
                    // its own timeout.
                    case Subscribe::silent: break;
                    // The empty item makes the writer perform the closing handshake after the
                    // frames queued before it.
                    case Subscribe::close: enqueue(self, conn, std::nullopt); break;
                }
            } else if (!req_id.empty()) {
                // The platform answers every request frame (heartbeat, replies, sends) without a cmd.
                send(self, conn, {{"headers", {{"req_id", req_id}}}, {"errcode", 0}, {"errmsg", "ok"}});
            }
        }
        // The connection leaves `conns` before the count falls, so once wait_open_connections(0)
        // has seen the last one go, push() finds no connection and returns false.
        conn->open = false;
        std::erase(self->conns, conn);
        std::lock_guard lock(self->mutex);
        --self->open_count;
        self->changed.notify_all();
    }

    static void send(const std::shared_ptr<Impl>& self, const std::shared_ptr<Conn>& conn, const ordered_json& frame) {
        enqueue(self, conn, utils::json_dumps(frame));
    }

    // To be called on the loop thread only, since the queue has no lock. Items leave in the order
    // they were added; nullopt asks for a close.
    static void enqueue(const std::shared_ptr<Impl>& self, const std::shared_ptr<Conn>& conn,
                        std::optional<std::string> item) {
        conn->out.push_back(std::move(item));
        start_writer(self, conn);
    }

    static void enqueue_ping(const std::shared_ptr<Impl>& self, const std::shared_ptr<Conn>& conn, std::string payload) {
        conn->pings_out.push_back(std::move(payload));
        start_writer(self, conn);
    }

    static void start_writer(const std::shared_ptr<Impl>& self, const std::shared_ptr<Conn>& conn) {
        if (conn->writing) return;
        // Set before the coroutine is spawned, so items added while it is suspended join its queue
        // instead of starting a second writer.
        conn->writing = true;
        asio::co_spawn(self->io, write_all(conn), asio::detached);
    }

    // Pings overtake queued frames but never interrupt one. If A is being written while B waits
    // and a ping is added, the order sent is A, ping, B.
    static asio::awaitable<void> write_all(std::shared_ptr<Conn> conn) {
        while ((!conn->out.empty() || !conn->pings_out.empty()) && conn->open) {
            boost::system::error_code ec;
            if (!conn->pings_out.empty()) {
                auto payload = std::move(conn->pings_out.front());
                conn->pings_out.pop_front();
                co_await conn->ws->ping(std::move(payload), ec);
                if (ec) break;
                continue;
            }
            auto item = std::move(conn->out.front());
            conn->out.pop_front();
            if (item) {
                co_await conn->ws->write(std::move(*item), ec);
            } else {
                co_await conn->ws->close(1000, ec);
            }
            if (ec) break;
        }
        // No suspension lies between the loop's last check and this line, so on the single loop
        // thread no item can slip in between and be left without a writer.
        conn->writing = false;
    }

    // Searches from the back, as connections are appended in the order they were accepted. With
    // ids 1, 2 and 0, where 0 is still upgrading, it returns connection 2; with none usable it
    // returns null.
    std::shared_ptr<Conn> newest() {
        for (auto it = conns.rbegin(); it != conns.rend(); ++it)
            if ((*it)->open && (*it)->id > 0) return *it;
        return nullptr;
    }

    // Runs `fn` on the server's loop and waits for it.
    template <typename F>
    auto on_loop(F fn) {
        // The future hands `fn`'s result, or its exception, back to the caller. Calling this from
        // the loop's own thread would deadlock, as the blocked thread could never run the task.
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto future = task.get_future();
        asio::post(io, [&task] { task(); });
        return future.get();
    }
};

WecomRobotServer::WecomRobotServer() : impl_(std::make_shared<Impl>()) { impl_->start(); }
WecomRobotServer::~WecomRobotServer() { impl_->shutdown(); }

std::uint16_t WecomRobotServer::port() const { return impl_->port; }
std::string WecomRobotServer::url() const { return "ws://127.0.0.1:" + std::to_string(impl_->port); }

// Applies to subscribe frames read from now on; answers already queued keep their old content.
void WecomRobotServer::set_subscribe(Subscribe answer, int refuse_code) {
    std::lock_guard lock(impl_->mutex);
    impl_->subscribe = answer;
    impl_->refuse_code = refuse_code;
}

// True means that the frame was queued on the newest open connection, not that it has been written
// or received.
bool WecomRobotServer::push(nlohmann::ordered_json frame) {
    auto self = impl_;
    return self->on_loop([self, frame = std::move(frame)] {
        auto conn = self->newest();
        if (!conn) return false;
        Impl::send(self, conn, frame);
        return true;
    });
}

// Returns the req_id, given or generated, so the test can look for it in later frames. It comes
// back even when no client is connected, so wait for a connection first.
std::string WecomRobotServer::push_message(nlohmann::ordered_json body, std::string req_id) {
    if (req_id.empty()) req_id = made_up_req_id();
    ordered_json frame = ordered_json::object();
    frame["cmd"] = "aibot_msg_callback";
    frame["headers"] = {{"req_id", req_id}};
    frame["body"] = std::move(body);
    push(std::move(frame));
    return req_id;
}

bool WecomRobotServer::push_event(const std::string& eventtype) {
    return push({{"cmd", "aibot_event_callback"},
                 {"headers", {{"req_id", made_up_req_id()}}},
                 {"body", {{"msgtype", "event"}, {"event", {{"eventtype", eventtype}}}}}});
}

// The close waits its turn behind frames already queued, unlike drop_current(), which acts on the
// connection at once and may leave queued frames unsent.
void WecomRobotServer::close_current() {
    auto self = impl_;
    self->on_loop([self] {
        if (auto conn = self->newest()) Impl::enqueue(self, conn, std::nullopt);
        return 0;
    });
}

void WecomRobotServer::drop_current() {
    auto self = impl_;
    self->on_loop([self] {
        if (auto conn = self->newest()) {
            conn->ws->drop();
        }
        return 0;
    });
}

std::vector<WecomFrame> WecomRobotServer::frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames;
}

std::vector<WecomFrame> WecomRobotServer::frames(const std::string& cmd) const {
    std::vector<WecomFrame> out;
    std::lock_guard lock(impl_->mutex);
    for (const auto& f : impl_->frames)
        if (cmd_of(f.frame) == cmd) out.push_back(f);
    return out;
}

// Finds the `count`-th frame with this cmd, counted from 1 over everything recorded so far, so a
// frame that arrived before the call counts too. With commands a, b, a recorded, asking for a and
// 2 gives the third frame. A timeout gives nullopt, and so does a count of 0, after the full wait.
std::optional<WecomFrame> WecomRobotServer::wait_frame(const std::string& cmd, std::size_t count,
                                                       std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    std::optional<WecomFrame> found;
    impl_->changed.wait_for(lock, timeout, [&] {
        // Restarts at zero because each wake-up scans the whole list again.
        std::size_t seen = 0;
        for (const auto& f : impl_->frames) {
            if (cmd_of(f.frame) != cmd) continue;
            if (++seen == count) {
                found = f;
                return true;
            }
        }
        return false;
    });
    return found;
}

int WecomRobotServer::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

// Compares with the total ever accepted, which never falls, so a client that has connected and
// already left still counts.
bool WecomRobotServer::wait_connections(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->accepted >= count; });
}

int WecomRobotServer::open_connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->open_count;
}

// Needs an exact match at the moment of checking: waiting for 0 succeeds at once before any client
// connects, and a value passed through briefly can be missed.
bool WecomRobotServer::wait_open_connections(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->open_count == count; });
}

int WecomRobotServer::pings() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ping_count;
}

bool WecomRobotServer::send_ping(const std::string& payload) {
    auto self = impl_;
    return self->on_loop([self, payload] {
        auto conn = self->newest();
        if (!conn) return false;
        Impl::enqueue_ping(self, conn, payload);
        return true;
    });
}

// Pong counts are never reset, so a second wait for the same payload succeeds at once; use a new
// payload for each ping that has to be told apart.
bool WecomRobotServer::wait_pong(const std::string& payload, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->pongs[payload] > 0; });
}

}  // namespace tovalin::test

// ---- the server API ------------------------------------------------------------------------------------------

namespace tovalin::test {

namespace {

// Turns "a%20b+c" into "a b c". A percent sign with fewer than two characters after it is kept as
// it stands, so "5%2" stays "5%2".
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i] == '+' ? ' ' : text[i]);
        }
    }
    return out;
}

// Splits before decoding, so an encoded "&" or "=" stays inside its value. "/p?a=1&b&a=2" gives a
// = "2" and b = "": the last duplicate wins, and a name without "=" gets an empty value.
std::map<std::string, std::string> query_map(const RecordedRequest& request) {
    std::map<std::string, std::string> out;
    const auto q = request.target.find('?');
    if (q == std::string::npos) return out;
    std::string_view rest = std::string_view(request.target).substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const auto pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        out[percent_decoded(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : percent_decoded(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return out;
}

}  // namespace

// Shared by the test's calls and the route handlers, which hold their own shared_ptr to it; the
// mutex guards all the other fields.
struct WecomApiServer::State {
    std::mutex mutex;
    // Serves both as the number of successful fetches and as the suffix of the current token.
    int token_serial = 0;
    std::string token;
    // Error codes still to be returned, by request path; each request that reaches this check uses
    // up one.
    std::map<std::string, std::deque<int>> failures;
    std::vector<ordered_json> members;
    ordered_json chat = ordered_json::object();
    std::vector<std::string> missing;
    // One counter for both message and media ids, so a send followed by an upload gives "msg-1"
    // and "media-2".
    int serial = 0;
};

WecomApiServer::WecomApiServer() : state_(std::make_shared<State>()) {
    auto s = state_;
    server_.route("/cgi-bin/gettoken", [s](const RecordedRequest& r) {
        const auto q = query_map(r);
        std::lock_guard lock(s->mutex);
        if (q.count("corpid") == 0 || q.at("corpid") != kCorpId || q.count("corpsecret") == 0 ||
            q.at("corpsecret") != kSecret)
            return ScriptedReply::json({{"errcode", 40001}, {"errmsg", "invalid credential"}});
        // Each successful fetch replaces the token, so after "tok-2" is issued a request with
        // "tok-1" is refused.
        s->token = "tok-" + std::to_string(++s->token_serial);
        return ScriptedReply::json({{"errcode", 0}, {"errmsg", "ok"}, {"access_token", s->token}, {"expires_in", 7200}});
    });
    // This route is authorised by the key in its URL; it bypasses the fallback, so neither the
    // access token nor fail_next() affects it.
    server_.route("/cgi-bin/webhook/send", [](const RecordedRequest& r) {
        const auto q = query_map(r);
        if (q.count("key") == 0 || q.at("key") != "robot-key-1")
            return ScriptedReply::json({{"errcode", 93000}, {"errmsg", "invalid webhook url"}});
        return ScriptedReply::json({{"errcode", 0}, {"errmsg", "ok"}});
    });
    server_.fallback([s](const RecordedRequest& r) {
        const auto q = query_map(r);
        std::lock_guard lock(s->mutex);
        if (q.count("access_token") == 0 || q.at("access_token") != s->token)
            return ScriptedReply::json({{"errcode", 40014}, {"errmsg", "invalid access_token"}});
        // Checked after the token, so a request with a wrong token does not use up a scripted
        // code. With 42001 scripted, the first call gets 42001, a retry with the same token gets
        // 40014, and a newly fetched token works again.
        if (auto it = s->failures.find(r.path); it != s->failures.end() && !it->second.empty()) {
            const int code = it->second.front();
            it->second.pop_front();
            if (code == 42001) s->token.clear();  // an expired token stays refused until a new one is fetched
            return ScriptedReply::json({{"errcode", code}, {"errmsg", "scripted error " + std::to_string(code)}});
        }
        if (r.path == "/cgi-bin/message/send" || r.path == "/cgi-bin/appchat/send")
            return ScriptedReply::json({{"errcode", 0}, {"errmsg", "ok"}, {"msgid", "msg-" + std::to_string(++s->serial)}});
        if (r.path == "/cgi-bin/appchat/get") return ScriptedReply::json({{"errcode", 0}, {"errmsg", "ok"}, {"chat_info", s->chat}});
        if (r.path == "/cgi-bin/user/list") {
            ordered_json list = ordered_json::array();
            for (const auto& m : s->members) list.push_back(m);
            return ScriptedReply::json({{"errcode", 0}, {"errmsg", "ok"}, {"userlist", list}});
        }
        if (r.path == "/cgi-bin/user/get") {
            const std::string id = q.count("userid") ? q.at("userid") : "";
            // An id listed as missing is refused even if it is also among the members, while the
            // user list above still includes it.
            if (std::find(s->missing.begin(), s->missing.end(), id) == s->missing.end()) {
                for (const auto& m : s->members) {
                    if (m.value("userid", "") == id) {
                        ordered_json reply = {{"errcode", 0}, {"errmsg", "ok"}};
                        // Merges the member's fields into the top level of the reply, beside
                        // errcode, rather than nesting them.
                        reply.update(m);
                        return ScriptedReply::json(reply);
                    }
                }
            }
            return ScriptedReply::json({{"errcode", 46004}, {"errmsg", "user no exist"}});
        }
        if (r.path == "/cgi-bin/media/upload")
            return ScriptedReply::json({{"errcode", 0}, {"type", q.count("type") ? q.at("type") : ""},
                                        {"media_id", "media-" + std::to_string(++s->serial)}});
        if (r.path == "/cgi-bin/media/get") {
            // Only this fixed id has content; ids handed out by the upload route, such as
            // "media-1", get a 404.
            if (q.count("media_id") && q.at("media_id") == "media-known")
                return ScriptedReply::text("file-bytes", 200, "application/octet-stream");
            return ScriptedReply::text("not found", 404);
        }
        return ScriptedReply::text("Not Found", 404);
    });
}

// The key goes into the URL unencoded, so it has to be valid query text already. Any key other
// than the one the route accepts yields a URL that answers 93000.
std::string WecomApiServer::webhook_url(const std::string& key) const {
    return server_.url("/cgi-bin/webhook/send?key=" + key);
}

// Adds to codes still waiting for the path instead of replacing them; {a, b} fails the next two
// requests with a valid token, in that order.
void WecomApiServer::fail_next(const std::string& path, std::vector<int> errcodes) {
    std::lock_guard lock(state_->mutex);
    for (int c : errcodes) state_->failures[path].push_back(c);
}

void WecomApiServer::set_members(std::vector<nlohmann::ordered_json> members) {
    std::lock_guard lock(state_->mutex);
    state_->members = std::move(members);
}

void WecomApiServer::set_chat(nlohmann::ordered_json chat_info) {
    std::lock_guard lock(state_->mutex);
    state_->chat = std::move(chat_info);
}

void WecomApiServer::set_missing_users(std::vector<std::string> ids) {
    std::lock_guard lock(state_->mutex);
    state_->missing = std::move(ids);
}

int WecomApiServer::token_fetches() const {
    std::lock_guard lock(state_->mutex);
    return state_->token_serial;
}

// Compares the whole path, so pass it without a query string; query_of() gives the parameters of a
// returned request.
std::vector<RecordedRequest> WecomApiServer::requests(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests())
        if (r.path == path) out.push_back(r);
    return out;
}

std::map<std::string, std::string> WecomApiServer::query_of(const RecordedRequest& request) { return query_map(request); }

}  // namespace tovalin::test
