/*
 * Runs a WebSocket server on its own thread, pushes event frames to the client under test and
 * records its pings and acknowledgements. The loop accepts a socket, serve() does the handshakes,
 * then one coroutine reads and another writes the connection's queue. Connections belong to the
 * loop thread, so the test-side methods reach them by posting work to the loop. Results go the
 * other way through fields under the mutex, whose changes wake the wait_for_ methods. A client
 * finds the server through the discovery reply, which carries ws_url().
 */
#include "support/im/feishu_ws_fake.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// ws_url() and each pushed event frame carry the same number, so a client can match the two.
constexpr std::int32_t kServiceId = 345;

// One frame waiting to be written. Pongs, raw bytes and all but the last part of an event leave
// the stamp empty, so they set no send time.
struct Outgoing {
    std::string bytes;
    std::string stamp;  // message_id whose send time this write sets (an event's last part)
};

// State of one accepted client, used on the loop thread alone and therefore without a lock.
// serve(), write_loop() and the connections list share ownership, so it lives until the last of
// them lets go.
struct Connection {
    explicit Connection(std::unique_ptr<WsServerConnection> stream)
        : ws(std::move(stream)), wake(ws->get_executor()) {}
    void drop() { ws->drop(); }

    // Stays ahead of wake: members are built in declaration order, and wake's initialiser asks ws
    // for its executor.
    std::unique_ptr<WsServerConnection> ws;

    int id = 0;
    // Used as a signal, not as a clock: write_loop() sleeps on it without a deadline and cancel()
    // wakes it.
    asio::steady_timer wake;
    std::deque<Outgoing> out;
    bool open = true;
    // Set before the server ends a connection itself, so that read_loop() doesn't count that end
    // as a close by the client.
    bool server_closing = false;
    std::uint16_t close_code = 1000;

    // Loop thread only. If the writer is busy the cancel does nothing, and nothing is lost: the
    // writer looks at the queue again before it sleeps.
    void push(Outgoing item) {
        out.push_back(std::move(item));
        wake.cancel();
    }
};

}  // namespace

// Handlers on the loop point at the Impl by plain pointer: the loop is the Impl's, so none outlives it.
struct FeishuWsFake::Impl {
    asio::io_context ctx{1};
    tcp::acceptor acceptor{ctx};
    std::optional<WsServerTls> tls;  // set: connections speak TLS
    std::string host = "127.0.0.1";
    std::thread thread;
    std::uint16_t port = 0;
    // Atomic because push_event() takes ids on the caller's thread, outside the mutex.
    std::atomic<std::uint64_t> next_id{1};

    mutable std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    // Goes out in two places, the discovery reply and the payload of each pong, so a test can
    // change it while a client is connected.
    json client_config = {{"PingInterval", 120}, {"ReconnectCount", -1}, {"ReconnectInterval", 120}, {"ReconnectNonce", 0}};
    int discovery_code = 0;
    std::string discovery_msg;
    std::vector<json> discovery_bodies;
    // HTTP status for refused upgrades; 0 lets them through.
    int refusal = 0;
    // Counts all connections ever accepted and never goes down; open_connections() gives the
    // current number.
    int accepted = 0;
    int client_closed = 0;
    int tls_failures = 0;
    std::vector<std::string> server_names;  // the SNI of each TLS handshake
    std::vector<FeishuWsAck> acks;
    std::vector<Frame> pings;
    std::map<std::string, Clock::time_point> sent;  // message_id -> last part written

    // Loop thread only.
    std::vector<std::shared_ptr<Connection>> connections;

    // The mutex need not be held here, but the change being announced must have been made under
    // it, or a waiter could miss it.
    void notify() { changed.notify_all(); }

    // The predicate runs with the mutex held, so it may read the guarded fields but must not lock
    // again. On timeout the result is the predicate's last value.
    template <class Pred>
    bool wait(std::chrono::milliseconds timeout, Pred pred) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, pred);
    }

    // Each socket gets its own coroutine, so a slow handshake doesn't hold up the next client. An
    // accept error ends the loop for good.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket(ctx);
            co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            socket.set_option(tcp::no_delay(true), ec);  // small frames go out at once, as the timings need
            asio::co_spawn(ctx, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        auto stream = std::make_unique<WsServerConnection>(std::move(socket), tls ? &*tls : nullptr);
        boost::system::error_code ec;
        if (tls) {
            co_await stream->tls_handshake(ec);
            {
                std::lock_guard lock(mutex);
                // Recorded before the error is looked at, so a test can see which name the client
                // asked for even when the handshake failed.
                server_names.push_back(stream->server_name());
            }
            if (ec) {
                std::lock_guard lock(mutex);
                ++tls_failures;
                notify();
                co_return;
            }
        }
        const auto req = co_await stream->read_request(ec);
        if (ec) co_return;
        // Copied out so that the lock is released before the next co_await; holding it there would
        // block the test's thread while the coroutine is suspended.
        int refuse = 0;
        {
            std::lock_guard lock(mutex);
            refuse = refusal;
        }
        // A set refusal wins over the upgrade check: with 403 set, both the HTTP status and
        // Handshake-Status say 403. A plain request without a refusal gets 426.
        if (refuse != 0 || !req.is_upgrade) {
            const int status = refuse != 0 ? refuse : 426;
            std::vector<std::pair<std::string, std::string>> headers;
            headers.emplace_back("Handshake-Status", std::to_string(status));
            headers.emplace_back("Handshake-Msg", "refused by the test server");
            co_await stream->refuse(status, std::move(headers), std::string(), ec);
            co_return;
        }
        auto conn = std::make_shared<Connection>(std::move(stream));
        conn->ws->set_read_message_max(16u * 1024 * 1024);
        co_await conn->ws->accept(ec);
        if (ec) co_return;
        conn->ws->set_binary(true);
        {
            std::lock_guard lock(mutex);
            // Ids start at 1 in order of acceptance; acknowledgements carry them, so a test can
            // tell which connection answered.
            conn->id = ++accepted;
        }
        // No co_await lies between the count and this line, so work posted by a test that saw the
        // new count runs after it and finds the connection.
        connections.push_back(conn);
        notify();
        asio::co_spawn(ctx, write_loop(conn), asio::detached);
        // Reading decides the connection's life. When it ends, clearing open and cancelling the
        // timer lets a sleeping write_loop() see the change and finish too.
        co_await read_loop(conn);
        conn->open = false;
        conn->wake.cancel();
        std::erase(connections, conn);
        notify();
    }

    // The one place that writes messages, so frames go out whole and in queue order, with no two
    // writes at the same time.
    asio::awaitable<void> write_loop(std::shared_ptr<Connection> conn) {
        boost::system::error_code ec;
        while (conn->open) {
            if (!conn->out.empty()) {
                auto item = std::move(conn->out.front());
                conn->out.pop_front();
                if (!item.stamp.empty()) {
                    std::lock_guard lock(mutex);
                    // Taken before the write starts: an acknowledgement could arrive before the
                    // write reports completion and must find its stamp. The measured delay thus
                    // includes the write.
                    sent[item.stamp] = Clock::now();
                }
                co_await conn->ws->write(std::move(item.bytes), ec);
                if (ec) break;
                continue;
            }
            // Checked only when the queue is empty, so frames pushed before close_connections()
            // still go out ahead of the close.
            if (conn->server_closing) {
                co_await conn->ws->close(conn->close_code, ec);
                break;
            }
            // The wait normally ends by cancel(), which arrives as an error in ec; it is ignored,
            // and the loop looks at its conditions afresh.
            conn->wake.expires_at(asio::steady_timer::time_point::max());
            co_await conn->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    asio::awaitable<void> read_loop(std::shared_ptr<Connection> conn) {
        boost::system::error_code ec;
        for (;;) {
            std::string message = co_await conn->ws->read(ec);
            // Taken before decoding, so that parsing time and waiting for the mutex don't count in
            // the delay.
            const auto now = Clock::now();
            if (ec) {
                // A lost connection that wasn't closed by the peer isn't counted, nor is the end
                // of one that the server was closing.
                if (WsServerConnection::closed_by_peer(ec) && !conn->server_closing) {
                    std::lock_guard lock(mutex);
                    ++client_closed;
                }
                co_return;
            }
            Frame frame;
            try {
                frame = Frame::decode(message);
            } catch (const std::exception&) {
                continue;  // the client sent garbage: a test sees it as a missing acknowledgement
            }
            if (frame.method == Frame::control) {
                // Control frames of other types are dropped; they must not reach the code below,
                // which takes what is left for acknowledgements.
                if (frame.header_or("type") != "ping") continue;
                Frame pong;
                pong.service = frame.service;
                pong.method = Frame::control;
                pong.headers = {{"type", "pong"}};
                {
                    std::lock_guard lock(mutex);
                    pings.push_back(frame);
                    // Read under the mutex because a test may replace the configuration at any
                    // time; the push itself needs no lock, being on the loop.
                    pong.payload = client_config.dump();
                }
                conn->push({pong.encode(), {}});
                notify();
                continue;
            }
            const auto message_id = frame.header_or("message_id");
            {
                std::lock_guard lock(mutex);
                auto it = sent.find(message_id);
                // Zero stands for an id without a stamp, such as an acknowledgement of raw bytes
                // or one sent before the event's last part was written.
                const auto delay = it == sent.end() ? Clock::duration::zero() : now - it->second;
                acks.push_back({message_id, std::move(frame),
                                std::chrono::duration_cast<std::chrono::microseconds>(delay), conn->id});
            }
            notify();
        }
    }

    // Queues fn and returns at once, so callers see no effect yet. Work posted from one thread
    // runs in the order it was posted.
    void on_loop(std::function<void()> fn) { asio::post(ctx, std::move(fn)); }
};

FeishuWsFake::FeishuWsFake() : FeishuWsFake(std::nullopt) {}

FeishuWsFake::FeishuWsFake(std::optional<Tls> tls) : impl_(std::make_shared<Impl>()) {
    auto& impl = *impl_;
    if (tls) {
        impl.tls.emplace(tls->cert_file, tls->key_file);
        impl.host = tls->host;
    }
    // Port 0 lets the system pick a free one, which is read back after the bind; test runs side by
    // side don't collide.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl.acceptor.open(ep.protocol());
    impl.acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl.acceptor.bind(ep);
    impl.acceptor.listen();
    impl.port = impl.acceptor.local_endpoint().port();
    // Spawned before the thread starts, because run() returns at once when the loop has no work.
    asio::co_spawn(impl.ctx, impl.accept_loop(), asio::detached);
    // Started last: tls, host and port are set by now and don't change again, so later reads of
    // them need no lock.
    impl.thread = std::thread([this] { impl_->ctx.run(); });
}

FeishuWsFake::~FeishuWsFake() {
    // stop() makes run() return without finishing what is queued. After the join no other thread
    // uses the connections, so they can be cleared from here.
    impl_->ctx.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    // Handlers left in the loop hold connections that point back at the loop: drop them first.
    impl_->connections.clear();
}

std::uint16_t FeishuWsFake::port() const {
    return impl_->port;
}

std::int32_t FeishuWsFake::service_id() const {
    return kServiceId;
}

std::string FeishuWsFake::ws_url() const {
    return std::string(impl_->tls ? "wss://" : "ws://") + impl_->host + ":" + std::to_string(impl_->port) +
           "/ws?device_id=fake-device&service_id=" +
           std::to_string(kServiceId);
}

FakeHttpServer::Handler FeishuWsFake::discovery_handler() {
    // The handler may outlive this object inside an HTTP server, so it holds no ownership and
    // copies the URL; once the Impl is gone it answers code 1.
    std::weak_ptr<Impl> weak = impl_;
    const auto url = ws_url();
    return [weak, url](const RecordedRequest& request) {
        auto impl = weak.lock();
        if (!impl) return ScriptedReply::json({{"code", 1}, {"msg", "server gone"}});
        std::lock_guard lock(impl->mutex);
        // Recorded before the error check, so attempts that are answered with an error count as
        // requests too.
        impl->discovery_bodies.push_back(request.json());
        impl->notify();
        if (impl->discovery_code != 0) {
            return ScriptedReply::json({{"code", impl->discovery_code}, {"msg", impl->discovery_msg}, {"data", nullptr}});
        }
        return ScriptedReply::json(
            {{"code", 0}, {"msg", "success"}, {"data", {{"URL", url}, {"ClientConfig", impl->client_config}}}});
    };
}

void FeishuWsFake::install_discovery(FakeHttpServer& server) {
    server.route("/callback/ws/endpoint", discovery_handler());
}

void FeishuWsFake::set_client_config(json config) {
    std::lock_guard lock(impl_->mutex);
    impl_->client_config = std::move(config);
}

// Holds for all later discovery requests until code 0 is set, which restores the normal reply.
void FeishuWsFake::set_discovery_error(int code, std::string msg) {
    std::lock_guard lock(impl_->mutex);
    impl_->discovery_code = code;
    impl_->discovery_msg = std::move(msg);
}

std::vector<json> FeishuWsFake::discovery_requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->discovery_bodies;
}

// Applies to handshakes from now on, until 0 is set; connections already open stay as they are.
void FeishuWsFake::refuse_handshakes(int status) {
    std::lock_guard lock(impl_->mutex);
    impl_->refusal = status;
}

int FeishuWsFake::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

bool FeishuWsFake::wait_for_connections(int count, std::chrono::milliseconds timeout) {
    return impl_->wait(timeout, [&] { return impl_->accepted >= count; });
}

// Asks the loop and waits for its answer, which keeps the reference to the local promise valid.
// Calling it on the loop thread would wait for itself.
int FeishuWsFake::open_connections() const {
    std::promise<int> count;
    auto future = count.get_future();
    impl_->on_loop([impl = impl_.get(), &count] { count.set_value(static_cast<int>(impl->connections.size())); });
    return future.get();
}

int FeishuWsFake::tls_failures() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->tls_failures;
}

bool FeishuWsFake::wait_for_tls_failures(int count, std::chrono::milliseconds timeout) {
    return impl_->wait(timeout, [&] { return impl_->tls_failures >= count; });
}

std::vector<std::string> FeishuWsFake::server_names() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->server_names;
}

int FeishuWsFake::client_closes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->client_closed;
}

bool FeishuWsFake::wait_for_client_closes(int count, std::chrono::milliseconds timeout) {
    return impl_->wait(timeout, [&] { return impl_->client_closed >= count; });
}

// Returns before the closes happen. The cancel wakes each idle writer, which sends what is queued
// and then closes with the code; clients that connect later aren't affected.
void FeishuWsFake::close_connections(std::uint16_t code) {
    impl_->on_loop([impl = impl_.get(), code] {
        for (auto& conn : impl->connections) {
            conn->server_closing = true;
            conn->close_code = code;
            conn->wake.cancel();
        }
    });
}

void FeishuWsFake::drop_connections() {
    impl_->on_loop([impl = impl_.get()] {
        for (auto& conn : impl->connections) {
            // Set before the drop, so that read_loop() already sees it when its read fails. Unlike
            // a close, this doesn't wait for the queue.
            conn->server_closing = true;
            conn->drop();
        }
    });
}

json FeishuWsFake::message_event(json message, std::string open_id) {
    // Shared by all instances in the process, so default ids don't repeat between two fakes in one
    // test.
    static std::atomic<int> counter{0};
    const int n = ++counter;
    // Defaults fill only the keys that are absent, so a test can give its own value, even an empty
    // one, for each.
    if (!message.contains("message_id")) message["message_id"] = "om_" + std::to_string(n);
    if (!message.contains("chat_id")) message["chat_id"] = "oc_chat";
    if (!message.contains("message_type")) message["message_type"] = "text";
    if (!message.contains("chat_type")) message["chat_type"] = "p2p";
    if (!message.contains("create_time")) {
        message["create_time"] = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count());
    }
    // The header copies create_time before the message is moved into the event; braced lists are
    // evaluated from left to right, so this order matters.
    return {{"schema", "2.0"},
            {"header",
             {{"event_id", "ev_" + std::to_string(n)},
              {"event_type", "im.message.receive_v1"},
              {"create_time", message["create_time"]},
              {"token", ""},
              {"app_id", "cli_test"},
              {"tenant_key", "tenant"}}},
            {"event",
             {{"sender", {{"sender_id", {{"open_id", open_id}, {"union_id", "on_x"}, {"user_id", "u_x"}}},
                          {"sender_type", "user"},
                          {"tenant_key", "tenant"}}},
              {"message", std::move(message)}}}};
}

// Returns the frame's id ("msg_..."), the one acknowledgements are matched by, not the "om_..." id
// inside the event.
std::string FeishuWsFake::push_message(json message, int parts, std::string open_id) {
    return push_event(message_event(std::move(message), std::move(open_id)), parts);
}

std::string FeishuWsFake::push_event(const json& body, int parts, std::vector<int> order) {
    const auto id = impl_->next_id++;
    const std::string message_id = "msg_" + std::to_string(id);
    const std::string payload = body.dump();
    parts = std::max(1, parts);
    // Rounds up so that the parts cover the whole payload: 10 bytes in 3 parts give (10 + 2) / 3 =
    // 4, hence 4, 4 and 2 bytes.
    const std::size_t piece = (payload.size() + static_cast<std::size_t>(parts) - 1) / static_cast<std::size_t>(parts);
    std::vector<std::string> frames;
    for (int seq = 0; seq < parts; ++seq) {
        Frame frame;
        frame.seq_id = id;
        frame.log_id = id * 10 + static_cast<std::uint64_t>(seq);
        frame.service = kServiceId;
        frame.method = Frame::data;
        frame.headers = {{"type", "event"},
                         {"message_id", message_id},
                         {"sum", std::to_string(parts)},
                         {"seq", std::to_string(seq)},
                         {"trace_id", "trace_" + std::to_string(id)}};
        // With small payloads the last parts can start beyond the end: 5 bytes in 4 parts have a
        // piece of 2, so part 3 would start at 6. Clamped to 5 it is an empty part, where substr
        // would otherwise throw.
        const auto start = std::min(payload.size(), piece * static_cast<std::size_t>(seq));
        frame.payload = payload.substr(start, piece);
        frames.push_back(frame.encode());
    }
    // The order lists part numbers and may leave out or repeat some: {1, 0} sends the second part
    // first. Entries must lie in 0 to parts - 1, since at() throws on the loop thread, where
    // nothing catches it.
    if (order.empty()) {
        for (int i = 0; i < parts; ++i) order.push_back(i);
    }
    impl_->on_loop([impl = impl_.get(), frames = std::move(frames), order = std::move(order), message_id] {
        // Without a connection the event is dropped, not kept for the next client, and the caller
        // still gets an id. With several, the newest gets it.
        if (impl->connections.empty()) return;
        auto& conn = impl->connections.back();
        for (std::size_t i = 0; i < order.size(); ++i) {
            // The stamp goes with the last frame sent, whatever its part number, because the
            // client can't have the whole event earlier.
            conn->push({frames.at(static_cast<std::size_t>(order[i])), i + 1 == order.size() ? message_id : ""});
        }
    });
    return message_id;
}

// Sends bytes unchecked, so a test can try frames the client can't decode. They carry no stamp,
// and without a connection they are dropped.
void FeishuWsFake::push_raw(std::string bytes) {
    impl_->on_loop([impl = impl_.get(), bytes = std::move(bytes)] {
        if (!impl->connections.empty()) impl->connections.back()->push({bytes, {}});
    });
}

std::vector<FeishuWsAck> FeishuWsFake::acks() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->acks;
}

// Copies the first match while the predicate holds the mutex, so the result stays valid as acks
// grows. An acknowledgement that came before the call is found at once; a timeout gives an empty
// result.
std::optional<FeishuWsAck> FeishuWsFake::wait_for_ack(const std::string& message_id, std::chrono::milliseconds timeout) {
    std::optional<FeishuWsAck> found;
    impl_->wait(timeout, [&] {
        for (const auto& ack : impl_->acks) {
            if (ack.message_id == message_id) {
                found = ack;
                return true;
            }
        }
        return false;
    });
    return found;
}

// Counts over all connections since construction, with repeated acknowledgements of one message
// counted each time.
bool FeishuWsFake::wait_for_acks(std::size_t count, std::chrono::milliseconds timeout) {
    return impl_->wait(timeout, [&] { return impl_->acks.size() >= count; });
}

std::vector<Frame> FeishuWsFake::pings() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->pings;
}

bool FeishuWsFake::wait_for_pings(std::size_t count, std::chrono::milliseconds timeout) {
    return impl_->wait(timeout, [&] { return impl_->pings.size() >= count; });
}

}  // namespace tovalin::test
