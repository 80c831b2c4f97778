/*
 * Keeps a WebSocket open to the WeCom robot endpoint, passes incoming messages to a callback and
 * sends replies over the same connection. run_forever repeats run_once with growing waits;
 * run_once connects, subscribes, starts a writer and a heartbeat, then reads frames into dispatch.
 * After the subscription, writes pass through the Connection's queue, which write_loop empties one
 * item at a time. State is shared by the public object, the loop and posted handlers, and its
 * mutex guards what other threads look up. Stopping sets a flag, then posts the closing work to
 * the loop.
 */
#include "middleware/im/im_platform/wecom/receiver.h"

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "middleware/im/im_platform/platform_config.h"
#include "utils/logger.h"
#include "utils/net/ws_client.h"
#include "utils/text.h"

namespace tovalin::im::platform {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

auto wecom_receiver_log() {
    static auto logger = get_logger("middleware.im.im_platform.wecom.receiver");
    return logger;
}

std::string fresh_req_id() {
    std::string id = utils::uuid4();
    std::erase(id, '-');
    return id;
}

// Reads the system clock, not the steady `Clock` used for intervals, because the result stands in
// for a message's time of day.
std::string local_millis() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// A member's text: a string as it is, nothing for null, any other value as JSON text.
std::string text_form(const ordered_json* value) {
    // Takes find_member's result as it comes, so an absent key and a JSON null both read as empty
    // text.
    if (!value || value->is_null()) return {};
    if (value->is_string()) return value->get<std::string>();
    return utils::json_dumps(*value);
}

// The pointer leads into `object` and is good only while that lives unchanged. A key that is
// present with a null value gives a non-null pointer to that null, which callers test separately.
const ordered_json* find_member(const ordered_json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string string_at(const ordered_json& object, const char* key) {
    const auto* value = find_member(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string{};
}

// Gives a reference in every case, either into `object` or to one shared empty object, so lookups
// can be chained: string_at(object_at(body, "event"), "eventtype") is empty when "event" is
// missing.
const ordered_json& object_at(const ordered_json& object, const char* key) {
    static const ordered_json empty = ordered_json::object();
    const auto* value = find_member(object, key);
    return value && value->is_object() ? *value : empty;
}

// `errcode` as a number; 0 when absent or not a number.
long long frame_errcode(const ordered_json& object) {
    const auto* value = find_member(object, "errcode");
    if (!value) return 0;
    if (value->is_number_integer()) return value->get<long long>();
    if (value->is_number()) return static_cast<long long>(value->get<double>());
    if (value->is_string()) {
        // Text is accepted too: "40001" reads as 40001. Text that holds no number gives -1 instead
        // of 0, so dispatch takes it for an error and not for success.
        try {
            return std::stoll(value->get<std::string>());
        } catch (const std::exception&) {
            return -1;
        }
    }
    return 0;
}

// The envelope of the frames sent here, except for the heartbeat's JSON ping, which has no body
// and is built in place.
std::string frame_text(const std::string& cmd, const std::string& req_id, ordered_json body) {
    ordered_json frame = ordered_json::object();
    frame["cmd"] = cmd;
    frame["headers"] = ordered_json{{"req_id", req_id}};
    frame["body"] = std::move(body);
    return utils::json_dumps(frame);
}

ordered_json stream_member(const std::string& text, bool finish) {
    ordered_json stream = ordered_json::object();
    stream["id"] = fresh_req_id();
    stream["content"] = text;
    stream["finish"] = finish;
    return stream;
}

// ---- the endpoint ------------------------------------------------------------------------------------

struct WecomEndpoint {
    bool tls = true;
    std::string host;
    std::string port;
    std::string target;
    std::string text;
};

// Compares the text alone, without a lookup: "localhost" matches, while a name that merely
// resolves to this machine does not.
bool is_local_host(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

WecomEndpoint parse_wecom_endpoint(const std::string& url) {
    WecomEndpoint e;
    e.text = url;
    std::string rest;
    if (url.starts_with("wss://")) {
        rest = url.substr(6);
    } else if (url.starts_with("ws://")) {
        e.tls = false;
        rest = url.substr(5);
    } else {
        throw std::invalid_argument("企业微信长连接地址必须以 wss:// 开头：" + url);
    }
    // With the scheme removed, "host:8443/ws" splits into host "host", port "8443" and target
    // "/ws". Plain "host" has no slash, so substr takes it whole, the target becomes "/" and the
    // port follows the scheme, 443 or 80.
    const auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    e.target = slash == std::string::npos ? "/" : rest.substr(slash);
    const auto colon = authority.rfind(':');
    if (colon != std::string::npos && authority.find(']') == std::string::npos) {
        e.host = authority.substr(0, colon);
        e.port = authority.substr(colon + 1);
    } else {
        e.host = authority;
        e.port = e.tls ? "443" : "80";
    }
    // A trailing colon, as in "host:", leaves the port empty and is refused here, as is a port
    // with anything but digits in it.
    if (e.host.empty() || e.port.empty() || e.port.find_first_not_of("0123456789") != std::string::npos)
        throw std::invalid_argument("企业微信长连接地址无效：" + url);
    // The subscription frame carries the bot's secret, so an unencrypted connection is accepted
    // for this machine only.
    if (!e.tls && !is_local_host(e.host))
        throw std::invalid_argument("企业微信长连接只允许对本机地址使用 ws://：" + url);
    return e;
}

// ---- one WebSocket, plain (loopback only) or over TLS -----------------------------------------------

struct Transport {
    virtual ~Transport() = default;
    virtual asio::awaitable<void> write(std::string text) = 0;
    virtual asio::awaitable<void> ping() = 0;
    virtual asio::awaitable<void> close() = 0;
    // The next whole message; an error code when the connection ended (a close frame included).
    virtual asio::awaitable<std::string> read(boost::system::error_code& ec) = 0;
    // Drops the socket without a closing handshake. It is a plain function, so timer handlers and
    // finish() can call it without awaiting anything.
    virtual void close_now() = 0;
    virtual bool is_open() const = 0;
    virtual std::string describe() const = 0;
};

// Turns the error codes of write and ping into exceptions. write_loop catches them and stores them
// on the queued item; the subscription's direct write lets them end run_once. read keeps its error
// code, because the end of a connection is an ordinary outcome for the read loop.
struct WsTransport final : Transport {
    WsTransport(asio::any_io_executor executor, net::WsTransportOptions options) : ws(std::move(executor), std::move(options)) {}

    asio::awaitable<void> write(std::string text) override {
        boost::system::error_code ec;
        co_await ws.write(std::move(text), ec);
        if (ec) throw boost::system::system_error(ec);
    }
    asio::awaitable<void> ping() override {
        boost::system::error_code ec;
        co_await ws.ping(ec);
        if (ec) throw boost::system::system_error(ec);
    }
    asio::awaitable<void> close() override {
        boost::system::error_code ec;
        // The error is dropped: whether or not the handshake succeeds, the connection is on its
        // way out.
        co_await ws.close(std::nullopt, ec);
    }
    asio::awaitable<std::string> read(boost::system::error_code& ec) override { return ws.read(ec); }
    void close_now() override { ws.close_socket(); }
    bool is_open() const override { return ws.is_open(); }
    std::string describe() const override { return "<WebSocket " + ws.where() + ">"; }

    net::WsClient ws;
};

// Runs the stages in their fixed order: name lookup, TCP connect, TLS if wanted, WebSocket
// handshake. A failed stage throws, and the unique_ptr then destroys the half-made transport. The
// arguments are taken by value so that the coroutine owns them across its suspensions.
asio::awaitable<std::unique_ptr<Transport>> open_transport(WecomEndpoint endpoint, WecomReceiverOptions options) {
    auto executor = co_await asio::this_coro::executor;
    net::WsTransportOptions transport;
    transport.tls = endpoint.tls;
    transport.no_delay = true;  // small frames, answered one by one
    auto t = std::make_unique<WsTransport>(executor, std::move(transport));
    boost::system::error_code ec;
    co_await t->ws.resolve(endpoint.host, endpoint.port, ec);
    if (ec) throw boost::system::system_error(ec);
    co_await t->ws.connect(options.connect_timeout, ec);
    if (ec) throw boost::system::system_error(ec);
    if (endpoint.tls) {
        co_await t->ws.tls_handshake(endpoint.host, std::nullopt, ec);
        if (ec) throw boost::system::system_error(ec);
    }

    net::WsHandshakeOptions handshake;
    // The connect and the WebSocket handshake each get the full connect_timeout, so opening may
    // take longer than one such span.
    handshake.handshake_timeout = options.connect_timeout;
    // Our heartbeat makes the server answer at least every interval; three silent intervals mean the
    // connection is gone even when no reset ever arrives.
    handshake.idle_timeout = options.idle_timeout.value_or(options.heartbeat_interval * 3);
    // Switched off because State::heartbeat sends its own pings through the writer's queue.
    handshake.keep_alive_pings = false;
    handshake.read_message_max = 8u * 1024 * 1024;
    handshake.binary = false;
    // The port is named only when it is not the scheme's usual one: over TLS, 443 gives "host" and
    // 8443 gives "host:8443".
    const std::string host_header =
        (endpoint.port == (endpoint.tls ? "443" : "80")) ? endpoint.host : endpoint.host + ":" + endpoint.port;
    co_await t->ws.handshake(host_header, endpoint.target, std::move(handshake), ec);
    if (ec) throw boost::system::system_error(ec);
    co_return t;
}

// ---- one connection: the transport and its single writer --------------------------------------------

struct WriteItem {
    enum class Kind { text, ping, close } kind;
    std::string text;
    // A timer used as an event: it is set never to expire, and cancelling it wakes whoever waits
    // for this item.
    asio::steady_timer done;
    boost::system::error_code error;
    // The real sign that the item was dealt with. Cancelling `done` wakes only a wait already
    // under way, and a wait can also end because the submitter was cancelled, so waking alone
    // proves nothing.
    bool finished = false;
    WriteItem(Kind k, std::string t, asio::any_io_executor ex) : kind(k), text(std::move(t)), done(ex) {
        done.expires_at(asio::steady_timer::time_point::max());
    }
};

// Shared ownership lets the writer, the heartbeat, queued submitters and timer handlers outlast
// run_once's frame. The queue and the plain flags have no lock, so they may be touched only on the
// connection's loop.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(std::unique_ptr<Transport> t, asio::any_io_executor ex) : transport(std::move(t)), wake(ex), executor(ex) {
        wake.expires_at(asio::steady_timer::time_point::max());
    }

    std::unique_ptr<Transport> transport;
    std::deque<std::shared_ptr<WriteItem>> queue;
    // Where an idle writer sleeps; submit cancels it after adding an item.
    asio::steady_timer wake;
    asio::any_io_executor executor;
    // Atomic because is_connected reads it from other threads.
    std::atomic<bool> open{true};
    // Once set, submit refuses new items, since no writer would be left to finish them.
    bool writer_done = false;
    // Makes close_gracefully act once, however many times a stop and a disconnect event ask for
    // it.
    bool closing = false;
    std::shared_ptr<asio::steady_timer> fallback;

    // The only code that writes to the transport once the subscription is out.
    asio::awaitable<void> write_loop() {
        auto self = shared_from_this();
        while (true) {
            if (queue.empty()) {
                // Checked only when the queue is empty, so items already queued behind a close are
                // still tried and their submitters get an answer.
                if (writer_done) break;
                boost::system::error_code ec;
                wake.expires_at(asio::steady_timer::time_point::max());
                // No suspension lies between the empty check and this wait, so on the loop an item
                // cannot slip in unnoticed. A cancel from submit ends the wait with an error code,
                // which is ignored: the next pass looks at the queue itself.
                co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) break;
                continue;
            }
            auto item = queue.front();
            queue.pop_front();
            try {
                switch (item->kind) {
                    case WriteItem::Kind::text: co_await transport->write(item->text); break;
                    case WriteItem::Kind::ping: co_await transport->ping(); break;
                    case WriteItem::Kind::close: co_await transport->close(); break;
                }
            } catch (const boost::system::system_error& e) {
                // The failure belongs to this item alone. Its submitter rethrows it from submit,
                // and the writer goes on to the next item.
                item->error = e.code();
            }
            // Set before the cancel, so that the woken submitter finds the item finished and does
            // not wait again.
            item->finished = true;
            item->done.cancel();
            // Holds even when the close failed: after a close attempt no new write is accepted.
            if (item->kind == WriteItem::Kind::close) writer_done = true;
        }
        // A cancelled writer may leave items behind. Failing them here keeps their submitters from
        // waiting for a writer that has gone.
        fail_pending();
    }

    void fail_pending() {
        // Set first, so that nothing more can be queued. Both write_loop and finish() end here;
        // the second call finds an empty queue and changes nothing.
        writer_done = true;
        for (auto& item : queue) {
            item->error = asio::error::not_connected;
            item->finished = true;
            item->done.cancel();
        }
        queue.clear();
    }

    // Queues one write and waits until it went out; throws when it could not.
    asio::awaitable<void> submit(WriteItem::Kind kind, std::string text) {
        auto self = shared_from_this();
        if (writer_done) throw boost::system::system_error(asio::error::not_connected);
        // Held jointly by the queue and this coroutine, so whichever lets go first leaves the
        // other a live item.
        auto item = std::make_shared<WriteItem>(kind, std::move(text), executor);
        queue.push_back(item);
        wake.cancel();
        while (!item->finished) {
            boost::system::error_code ec;
            co_await item->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            // A cancelled submitter gives up waiting but does not take its item back: the text may
            // still go out afterwards.
            if (!item->finished && (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
                throw boost::system::system_error(asio::error::operation_aborted);
        }
        if (item->error) throw boost::system::system_error(item->error);
    }

    // The closing handshake through the writer, and the socket dropped if that does not end in time.
    void close_gracefully() {
        if (closing) return;
        closing = true;
        auto self = shared_from_this();
        // Spawned rather than awaited because the callers are a posted handler and dispatch.
        // Dispatch runs inside the read loop, which has to be free to go on reading while the
        // connection closes.
        asio::co_spawn(
            executor,
            [self]() -> asio::awaitable<void> {
                try {
                    co_await self->submit(WriteItem::Kind::close, {});
                } catch (const std::exception&) {
                }
            },
            asio::detached);
        // The three seconds start now, so they cover the time the close spends behind other queued
        // writes as well as the handshake.
        fallback = std::make_shared<asio::steady_timer>(executor, std::chrono::seconds(3));
        fallback->async_wait([self](boost::system::error_code ec) {
            // finish() cancels the timer, which arrives here as an error. Checking `open` covers a
            // timer that had already fired when finish() ran.
            if (!ec && self->open.load()) self->transport->close_now();
        });
    }

    // The end of the connection: pending writes fail, the fall-back timer goes, the socket closes.
    void finish() {
        // Cleared before the rest, so that the heartbeat and is_connected see the end at once.
        open = false;
        fail_pending();
        if (fallback) fallback->cancel();
        fallback.reset();
        transport->close_now();
    }
};

}  // namespace

// ---- the receiver's state -----------------------------------------------------------------------------

struct WecomReceiver::State : std::enable_shared_from_this<WecomReceiver::State> {
    // Held by shared_ptr by the public object, the running loop and posted handlers, so that a
    // loop still winding down keeps what it uses. Reply functions hold it weakly.
    IncomingCallback callback;
    std::string bot_id;
    std::string secret;
    std::string endpoint;
    WecomReceiverOptions options;
    // Set from any thread by request_stop, and by run_forever itself when the subscription is
    // refused.
    std::atomic<bool> stopped{false};

    mutable std::mutex mutex;  // the loop's executor, the live connection, the wake timer, the background loop
    // Set only while run_forever is running; when it is empty, request_stop has no loop to post
    // to.
    std::optional<asio::any_io_executor> executor;
    std::shared_ptr<Connection> live;
    std::shared_ptr<asio::steady_timer> wake;  // cancelled by stop() to end a back-off wait
    // Points at the io_context on the background thread's stack. That thread clears it under the
    // mutex before the context goes, so stop() may use it only while holding the lock.
    asio::io_context* background_loop = nullptr;

    // Delivered msgids, oldest first (touched on the loop only).
    std::deque<std::pair<Clock::time_point, std::string>> delivered_order;
    // The same ids as in delivered_order, kept as a set for quick lookup; the two must change
    // together.
    std::unordered_set<std::string> delivered;

    // A clock given in the options drives both the duplicate window and run_forever's measure of
    // how long a connection lived.
    Clock::time_point now() const { return options.now ? options.now() : Clock::now(); }

    std::shared_ptr<Connection> live_connection() const {
        // Returns a copy of the pointer, so the connection stays alive for the caller after the
        // lock is released and even if the loop drops it.
        std::lock_guard lock(mutex);
        return live;
    }

    asio::awaitable<void> send_frame(std::string cmd, std::string text) {
        auto conn = live_connection();
        // Without an open connection the frame fails at once; it is not kept for the next one.
        if (!conn || !conn->open.load() || conn->writer_done) {
            const std::string where = conn ? conn->transport->describe() : "None";
            const std::string closed = conn ? "True" : "?";
            throw IMError("WebSocket 连接未建立或已关闭（ws=" + where + ", closed=" + closed + "），无法发送消息", 0,
                          "wecom");
        }
        SPDLOG_LOGGER_INFO(wecom_receiver_log(), "[wecom-receiver] 发送 cmd={} ...", cmd);
        // Returns when the frame has been written. A refusal by the platform arrives later as a
        // frame of its own, which dispatch only logs.
        co_await conn->submit(WriteItem::Kind::text, std::move(text));
        SPDLOG_LOGGER_INFO(wecom_receiver_log(), "[wecom-receiver] 发送完成 cmd={}", cmd);
    }

    // Tests and records in one step, so a message counts as delivered before its callback runs,
    // and a repeat is ignored even if the callback failed. Old entries go first: those past
    // dedupe_window, then the oldest beyond the size limit. With 10,001 held, one is dropped
    // before the new id makes it 10,001 again. A repeat does not renew the window.
    bool seen_recently(const std::string& msgid) {
        const auto t = now();
        while (!delivered_order.empty() &&
               (t - delivered_order.front().first > options.dedupe_window || delivered_order.size() > 10'000)) {
            delivered.erase(delivered_order.front().second);
            delivered_order.pop_front();
        }
        // Messages without an id cannot be told apart, so none of them is treated as a repeat.
        if (msgid.empty()) return false;
        if (delivered.contains(msgid)) return true;
        delivered.insert(msgid);
        delivered_order.emplace_back(t, msgid);
        return false;
    }

    IMIncomingMessage message_from(const std::string& req_id, const ordered_json& body) {
        IMIncomingMessage m;
        auto& f = m.fields;
        // A missing or non-text msgtype is read as "text".
        const std::string msgtype = [&] {
            const auto* t = find_member(body, "msgtype");
            return t && t->is_string() ? t->get<std::string>() : std::string("text");
        }();
        const auto& from = object_at(body, "from");
        const std::string sender = string_at(from, "userid");
        const std::string chatid = string_at(body, "chatid");
        const auto* chattype_value = find_member(body, "chattype");
        // A missing or null chattype counts as a one-to-one chat; any value other than "single"
        // makes it a group.
        const bool single = !chattype_value || chattype_value->is_null() ||
                            (chattype_value->is_string() && chattype_value->get<std::string>() == "single");

        std::string content;
        // The payload sits under a key named after the type: msgtype "image" is read from
        // body["image"].
        const auto* typed = find_member(body, msgtype.c_str());
        if (msgtype == "text") {
            // Accepts both {"content": "hi"} and a bare "hi".
            content = typed && typed->is_object() ? text_form(find_member(*typed, "content")) : text_form(typed);
        } else if (msgtype == "image") {
            content = typed && typed->is_object() ? text_form(find_member(*typed, "url")) : std::string{};
        } else if (msgtype == "file") {
            content = typed && typed->is_object() ? text_form(find_member(*typed, "filename")) : std::string{};
        } else {
            // Other types keep their whole payload as JSON text. A payload that is absent gives
            // empty text, and dispatch then drops the message.
            content = text_form(typed);
        }

        f["id"] = string_at(body, "msgid");
        // A one-to-one chat may come without a chatid; the sender's id then stands for the chat.
        f["chat_id"] = single && chatid.empty() ? sender : chatid;
        f["sender_id"] = sender;
        f["sender_name"] = string_at(from, "name");
        // Stripping turns a message of blanks into an empty one, which dispatch does not deliver.
        f["content"] = utils::py_strip(content);
        f["msg_type"] = msgtype;
        const auto* created = find_member(body, "create_time");
        f["create_time"] = created && !created->is_null() ? text_form(created) : local_millis();
        f["root_id"] = "";
        f["parent_id"] = "";
        f["chat_type"] = single ? "p2p" : "group";
        f["mentions"] = ordered_json::array();
        f["platform"] = "wecom";
        f["raw"] = body;

        // A weak pointer, so that a callback which stores `reply` does not keep the receiver's
        // state alive. Once the state has gone, replying throws the same kind of error as a lost
        // connection.
        std::weak_ptr<State> weak = weak_from_this();
        const std::string group_chat = single ? std::string{} : chatid;
        // Carries the incoming req_id in the frame's header, which ties the answer to this
        // message. The captures live in the function object and not in the coroutine, so the
        // caller must keep `reply` alive until the awaited call ends.
        m.reply = [weak, req_id, group_chat](std::string text, bool finish) -> asio::awaitable<void> {
            try {
                auto state = weak.lock();
                if (!state)
                    throw IMError("WebSocket 连接未建立或已关闭（ws=None, closed=?），无法发送消息", 0, "wecom");
                ordered_json reply_body = ordered_json::object();
                reply_body["msgtype"] = "stream";
                reply_body["stream"] = stream_member(text, finish);
                if (!group_chat.empty()) reply_body["chatid"] = group_chat;
                co_await state->send_frame("aibot_respond_msg", frame_text("aibot_respond_msg", req_id, reply_body));
            } catch (const IMError& e) {
                // The three handlers only log before rethrowing, so the caller still sees the
                // failure. The specific kinds come first because std::exception would catch them
                // too.
                SPDLOG_LOGGER_ERROR(wecom_receiver_log(), "[wecom-receiver] _reply FAILED: {}: {}", e.kind_name(), e.what());
                throw;
            } catch (const boost::system::system_error& e) {
                SPDLOG_LOGGER_ERROR(wecom_receiver_log(), "[wecom-receiver] _reply FAILED: {}: {}",
                                    e.code() == asio::error::operation_aborted ? "CancelledError" : "ConnectionError",
                                    e.what());
                throw;
            } catch (const std::exception& e) {
                SPDLOG_LOGGER_ERROR(wecom_receiver_log(), "[wecom-receiver] _reply FAILED: Exception: {}", e.what());
                throw;
            }
        };
        return m;
    }

    // A callback's exception is logged and goes no further, so one failing message does not end
    // the connection. An asynchronous callback is awaited, and the next frame is not read until it
    // returns.
    asio::awaitable<void> deliver(IMIncomingMessage message) {
        try {
            if (callback.is_async()) {
                co_await callback.async(std::move(message));
            } else if (callback.plain) {
                callback.plain(message);
            }
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_ERROR(wecom_receiver_log(), "[wecom-receiver] 处理消息时出错：{}", e.what());
        }
    }

    // One frame. Throws when the subscription is refused.
    asio::awaitable<void> dispatch(const ordered_json& frame, const std::string& subscribe_req_id,
                                   std::shared_ptr<Connection> conn) {
        const std::string cmd = string_at(frame, "cmd");
        const auto& headers = object_at(frame, "headers");
        const auto& body = object_at(frame, "body");
        const std::string req_id = string_at(headers, "req_id");

        // The subscription's answer comes as {"cmd": "aibot_subscribe", "body": {errcode}} or, as the
        // platform also sends it, without a cmd and with errcode at the top, matched by the request id.
        if (cmd == "aibot_subscribe" || (cmd.empty() && !subscribe_req_id.empty() && req_id == subscribe_req_id)) {
            // Picks the level that holds errcode, so that the code and its errmsg are read from
            // the same object.
            const auto& source = find_member(body, "errcode") ? body : frame;
            const long long code = frame_errcode(source);
            if (code != 0) {
                // The wording matters: run_forever recognises a refusal by the text "认证失败" or
                // "aibot_subscribe" in this error and stops retrying.
                throw IMError("aibot_subscribe 认证失败（code=" + std::to_string(code) + "）：" +
                                  string_at(source, "errmsg") + "。请检查 bot_id 和 secret 是否正确。",
                              static_cast<int>(code), "wecom");
            }
            SPDLOG_LOGGER_INFO(wecom_receiver_log(), "[wecom-receiver] 认证成功，机器人已上线：{}", bot_id);
            co_return;
        }
        if (cmd == "aibot_msg_callback") {
            auto message = message_from(req_id, body);
            // Comes before the duplicate check, so an empty message leaves no id in the delivered
            // list.
            if (message.text("content").empty()) co_return;
            if (seen_recently(message.text("id"))) {
                SPDLOG_LOGGER_DEBUG(wecom_receiver_log(), "[wecom-receiver] 重复推送的消息已忽略：{}", message.text("id"));
                co_return;
            }
            co_await deliver(std::move(message));
            co_return;
        }
        if (cmd == "aibot_event_callback") {
            const std::string event_type = string_at(object_at(body, "event"), "eventtype");
            SPDLOG_LOGGER_DEBUG(wecom_receiver_log(), "[wecom-receiver] 收到事件：{}", event_type);
            if (event_type == "disconnected_event") {
                SPDLOG_LOGGER_INFO(wecom_receiver_log(), "[wecom-receiver] 服务器推送 disconnected_event，即将重连");
                // Only begins the close. The read loop goes on until the connection ends, run_once
                // then returns, and run_forever opens a new one.
                if (conn->open.load()) conn->close_gracefully();
            }
            co_return;
        }
        // Catches refusals of earlier requests, such as a reply or a ping. Their senders have
        // already returned, so all that can be done is to log them. An answer with code 0 falls
        // through to the debug line below.
        if (cmd.empty() && frame_errcode(frame) != 0) {
            SPDLOG_LOGGER_WARN(wecom_receiver_log(), "[wecom-receiver] 请求 {} 被拒绝（code={}）：{}", req_id, frame_errcode(frame),
                               string_at(frame, "errmsg"));
            co_return;
        }
        SPDLOG_LOGGER_DEBUG(wecom_receiver_log(), "[wecom-receiver] 未处理的 cmd：{}", cmd);
    }

    asio::awaitable<void> heartbeat(std::shared_ptr<Connection> conn) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (conn->open.load()) {
            timer.expires_after(options.heartbeat_interval);
            co_await timer.async_wait(asio::use_awaitable);  // cancelled with the connection
            if (!conn->open.load()) break;
            try {
                co_await conn->submit(WriteItem::Kind::ping, {});
                // The platform watches its own JSON heartbeat; the WebSocket ping alone may not count.
                ordered_json ping = ordered_json::object();
                ping["cmd"] = "ping";
                ping["headers"] = ordered_json{{"req_id", fresh_req_id()}};
                co_await conn->submit(WriteItem::Kind::text, utils::json_dumps(ping));
            } catch (const boost::system::system_error&) {
                // A failed ping ends only the heartbeat; the read loop is what ends the
                // connection.
                break;
            }
        }
    }

    // One connection, from opening to its end. Throws when it cannot be opened or is refused.
    asio::awaitable<void> run_once() {
        auto executor = co_await asio::this_coro::executor;
        const WecomEndpoint where = parse_wecom_endpoint(endpoint);
        auto transport = co_await open_transport(where, options);
        auto conn = std::make_shared<Connection>(std::move(transport), executor);
        {
            std::lock_guard lock(mutex);
            // Published before the stop flag is read. A stop set earlier is seen by the check
            // below, and one set later finds this connection through its posted handler, so
            // neither order misses it.
            live = conn;
        }
        if (stopped.load()) {  // a stop that came while connecting saw no connection to close
            conn->finish();
            std::lock_guard lock(mutex);
            live.reset();
            co_return;
        }
        SPDLOG_LOGGER_INFO(wecom_receiver_log(), "[wecom-receiver] WebSocket 已连接：{}", endpoint);

        // Holds an exception until the teardown below has run, so that a failure and an ordinary
        // end are cleaned up the same way.
        std::exception_ptr failure;
        // One signal per task (a slot holds one handler), kept alive by the task's own completion handler
        // so that a task still finishing after this frame has gone never touches a dead signal.
        auto stop_writer = std::make_shared<asio::cancellation_signal>();
        auto stop_heartbeat = std::make_shared<asio::cancellation_signal>();
        bool tasks_started = false;
        try {
            const std::string subscribe_id = fresh_req_id();
            ordered_json subscribe = ordered_json::object();
            subscribe["bot_id"] = bot_id;
            subscribe["secret"] = secret;
            // Written straight to the transport because the writer is not running yet. Frames that
            // others submit meanwhile wait in the queue, so the subscription goes out first.
            co_await conn->transport->write(frame_text("aibot_subscribe", subscribe_id, subscribe));
            SPDLOG_LOGGER_INFO(wecom_receiver_log(), "[wecom-receiver] aibot_subscribe 已发送，等待认证响应...");

            auto self = shared_from_this();
            asio::co_spawn(
                executor, [conn]() { return conn->write_loop(); },
                asio::bind_cancellation_slot(stop_writer->slot(), [stop_writer](std::exception_ptr) {}));
            asio::co_spawn(
                executor, [self, conn]() { return self->heartbeat(conn); },
                asio::bind_cancellation_slot(stop_heartbeat->slot(), [stop_heartbeat](std::exception_ptr) {}));
            tasks_started = true;

            while (true) {
                boost::system::error_code ec;
                std::string text = co_await conn->transport->read(ec);
                if (ec) {
                    SPDLOG_LOGGER_WARN(wecom_receiver_log(), "[wecom-receiver] 连接关闭：{}", ec.message());
                    // Leaving here counts as a clean end: run_once returns without an exception,
                    // and run_forever judges it by how long it lasted.
                    break;
                }
                auto frame = utils::json_parse(text);
                // Text that is not a JSON object is skipped without ending the connection.
                if (!frame || !frame->is_object()) continue;
                // Awaited, so frames are handled one by one in the order they came. A refused
                // subscription throws through here.
                co_await dispatch(*frame, subscribe_id, conn);
            }
        } catch (...) {
            failure = std::current_exception();
        }

        conn->open = false;
        if (tasks_started) {
            // Both signals fire before finish() closes the socket. The tasks hold their own shared
            // pointers, so they can unwind after this function has returned.
            stop_writer->emit(asio::cancellation_type::all);
            stop_heartbeat->emit(asio::cancellation_type::all);
            conn->wake.cancel();
        }
        {
            std::lock_guard lock(mutex);
            // Clears the slot only if it still holds this connection.
            if (live == conn) live.reset();
        }
        conn->finish();
        if (failure) std::rethrow_exception(failure);
    }

    asio::awaitable<void> wait_delay(std::chrono::milliseconds delay) {
        std::shared_ptr<asio::steady_timer> timer;
        {
            std::lock_guard lock(mutex);
            timer = wake;
        }
        if (stopped.load() || !timer) co_return;
        // A new timer counts as already expired, so it is moved to the far future; then only
        // request_stop's cancel can end this wait.
        timer->expires_at(asio::steady_timer::time_point::max());
        // as_tuple makes a cancelled wait return its error instead of throwing. `||` takes the
        // first side that ends without an exception, so a throwing wait would not count and a stop
        // would have to sit out the whole delay.
        auto woken = timer->async_wait(asio::as_tuple(asio::use_awaitable));
        // A sleep given in the options replaces the timer; either way a stop can cut the wait
        // short.
        if (options.sleep) {
            auto slept = options.sleep(delay);
            auto either = std::move(slept) || std::move(woken);
            co_await std::move(either);
        } else {
            asio::steady_timer t(co_await asio::this_coro::executor, delay);
            auto slept = t.async_wait(asio::as_tuple(asio::use_awaitable));
            auto either = std::move(slept) || std::move(woken);
            co_await std::move(either);
        }
    }

    asio::awaitable<void> run_forever() {
        auto executor = co_await asio::this_coro::executor;
        {
            std::lock_guard lock(mutex);
            this->executor = executor;
            wake = std::make_shared<asio::steady_timer>(executor);
        }
        auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(WecomReceiver::kInitialDelay);
        const auto max_delay = std::chrono::duration_cast<std::chrono::milliseconds>(WecomReceiver::kMaxDelay);
        // With a first delay of d, failures in a row wait d, 2d, 4d and so on up to kMaxDelay.
        // Only a clean end after at least min_clean_run sets the delay back to d.
        while (!stopped.load()) {
            const auto started = now();
            std::string error;
            bool refused = false;
            try {
                co_await run_once();
            } catch (const boost::system::system_error& e) {
                error = e.code().message();  // what() would add the source location of the failing call
            } catch (const IMError& e) {
                error = e.what();
                refused = error.find("认证失败") != std::string::npos || error.find("aibot_subscribe") != std::string::npos;
            } catch (const std::exception& e) {
                error = e.what();
            }
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) break;
            if (refused) {
                SPDLOG_LOGGER_ERROR(wecom_receiver_log(), "[wecom-receiver] {}", error);
                // The same id and secret would be refused again, so there is no retry. Setting the
                // flag lets is_stopped report it.
                stopped = true;
                break;
            }
            if (stopped.load()) break;
            if (error.empty()) {
                // A connection that closes cleanly but too soon still waits its turn; reconnecting
                // at once would make a tight loop against a server that keeps hanging up.
                const auto lived = now() - started;
                if (lived >= options.min_clean_run) {
                    delay = std::chrono::duration_cast<std::chrono::milliseconds>(WecomReceiver::kInitialDelay);
                    continue;  // a clean end after a real run: reconnect at once
                }
                SPDLOG_LOGGER_WARN(wecom_receiver_log(), "[wecom-receiver] 连接建立后 {}ms 即结束，{}s 后重连...",
                                   std::chrono::duration_cast<std::chrono::milliseconds>(lived).count(),
                                   delay.count() / 1000);
            } else {
                SPDLOG_LOGGER_ERROR(wecom_receiver_log(), "[wecom-receiver] 连接异常：{}，{}s 后重连...", error, delay.count() / 1000);
            }
            co_await wait_delay(delay);
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) break;
            delay = std::min(delay * 2, max_delay);
        }
        {
            std::lock_guard lock(mutex);
            wake.reset();
            // From here on request_stop returns early instead of posting to a loop that is about
            // to end.
            this->executor.reset();
        }
        SPDLOG_LOGGER_INFO(wecom_receiver_log(), "[wecom-receiver] 已停止");
    }

    void request_stop() {
        // Set before the executor is looked up. If run_forever has not stored its executor yet,
        // nothing is posted, and its loop condition sees the flag instead.
        stopped = true;
        std::lock_guard lock(mutex);
        if (!executor) return;
        auto self = shared_from_this();
        // Posted because the timer and the connection belong to the loop and this may run on
        // another thread. The handler fetches both anew, since the connection may have changed in
        // between.
        asio::post(*executor, [self] {
            std::shared_ptr<Connection> conn;
            std::shared_ptr<asio::steady_timer> timer;
            {
                std::lock_guard lock(self->mutex);
                conn = self->live;
                timer = self->wake;
            }
            if (timer) timer->cancel();
            if (conn && conn->open.load()) conn->close_gracefully();
        });
    }
};

// ---- the public face ----------------------------------------------------------------------------------

std::string wecom_robot_secret(const PlatformSection& section, std::string_view given) {
    // The first non-empty source wins: the argument, then `bot_secret` in the section, then the
    // lookup for `secret`.
    if (!given.empty()) return std::string(given);
    if (auto secret = section.value("bot_secret", ""); !secret.empty()) return secret;
    return section.value("secret", "WECOM_SECRET");
}

WecomReceiver::WecomReceiver(IncomingCallback on_message, std::optional<std::string> bot_id,
                             std::optional<std::string> secret, WecomReceiverOptions options)
    : state_(std::make_shared<State>()) {
    const auto section = PlatformSection::load("wecom");
    state_->callback = std::move(on_message);
    state_->bot_id = section.value("bot_id", "WECOM_BOT_ID", {}, bot_id.value_or(""));
    state_->secret = wecom_robot_secret(section, secret.value_or(""));
    if (state_->bot_id.empty() || state_->secret.empty()) {
        throw IMCredentialsMissing("企业微信机器人长连接需要 bot_id 和 bot_secret，请在 " + section.config_file().string() +
                                       " 的 im.wecom 节填写。",
                                   "wecom", section.config_file().string());
    }
    // Must come before the options are moved away two statements below, as it reads
    // options.endpoint.
    state_->endpoint = section.value("ws_url", "WECOM_WS_URL", kWecomWsUrl, options.endpoint);
    parse_wecom_endpoint(state_->endpoint);  // a malformed or plain non-local address fails here, not on every retry
    state_->options = std::move(options);
}

// stop() joins or detaches the thread; destroying a std::thread that is still joinable would end
// the process.
WecomReceiver::~WecomReceiver() { stop(); }

asio::awaitable<void> WecomReceiver::_run_forever() {
    auto state = state_;  // the loop keeps what it uses alive, whatever happens to this object
    co_await state->run_forever();
}

// Blocks the calling thread until the loop ends, by SIGINT, by a stop from elsewhere or by a
// refused subscription. The flag is cleared first so that a stopped receiver can be started again.
void WecomReceiver::start() {
    state_->stopped = false;
    asio::io_context io;
    asio::signal_set interrupt(io, SIGINT);
    auto state = state_;
    interrupt.async_wait([state](boost::system::error_code ec, int) {
        if (!ec) state->request_stop();
    });
    asio::co_spawn(io, state->run_forever(), [&interrupt](std::exception_ptr) {
        boost::system::error_code ec;
        // The pending signal wait counts as work, so io.run() would not return until it is
        // cancelled.
        interrupt.cancel(ec);
    });
    io.run();
}

void WecomReceiver::start_in_background() {
    // A loop that ended by itself leaves the thread joinable, so stop() has to be called before
    // the receiver can be started again.
    if (thread_.joinable()) return;
    state_->stopped = false;
    std::promise<void> ready;
    auto ready_future = ready.get_future();
    auto state = state_;
    std::promise<void> done;
    thread_done_ = done.get_future();
    thread_ = std::thread([state, ready = std::move(ready), done = std::move(done)]() mutable {
        pthread_setname_np(pthread_self(), "wecom-receiver");
        // Declared before the io_context and therefore destroyed after it: when thread_done_
        // becomes ready, the context and what it held are gone. It also fires if something below
        // throws.
        struct Done {
            std::promise<void>& p;
            ~Done() { p.set_value(); }
        } done_guard{done};
        asio::io_context io;
        {
            std::lock_guard lock(state->mutex);
            state->background_loop = &io;
        }
        // Tells start_in_background that background_loop is set. It says nothing about the
        // connection, which has not been tried yet.
        ready.set_value();
        asio::co_spawn(io, state->run_forever(), [state](std::exception_ptr e) {
            if (!e || state->stopped.load()) return;
            SPDLOG_LOGGER_ERROR(wecom_receiver_log(), "[wecom-receiver] 后台线程异常：{}", utils::exception_text(e));
        });
        io.run();
        // A loop ended under its coroutine (a stop past its bound) leaves these pointing into it: they go
        // before it does, so a later stop posts nowhere.
        std::shared_ptr<void> live, wake;
        {
            std::lock_guard lock(state->mutex);
            state->background_loop = nullptr;
            state->executor.reset();
            // Moved into locals so that their destructors run after the mutex is released, yet
            // before the io_context, which was declared earlier.
            live = std::move(state->live);
            wake = std::move(state->wake);
        }
    });
    ready_future.wait_for(std::chrono::seconds(5));
    SPDLOG_LOGGER_INFO(wecom_receiver_log(), "企业微信智能机器人长连接已在后台启动");
}

void WecomReceiver::stop() {
    state_->request_stop();
    if (!thread_.joinable()) return;
    // Reached when a callback on the loop calls stop(). A thread cannot join itself, so it is let
    // go; it holds its own pointer to the state and does not need this object.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // stopped from its own loop: the thread ends once this handler returns
        return;
    }
    // The loop ends once its connection has closed. A connection still being made, or a peer that never
    // answers the close, would hold it until their own time limits: past the stop's bound the loop is
    // ended under them, and what it still holds goes with it.
    if (thread_done_.valid() && thread_done_.wait_for(state_->options.stop_timeout) != std::future_status::ready) {
        SPDLOG_LOGGER_WARN(wecom_receiver_log(), "[wecom-receiver] The connection did not end within {} ms of the stop; ending its loop",
                           state_->options.stop_timeout.count());
        std::lock_guard lock(state_->mutex);
        // Makes run() return without waiting for pending work. The lock keeps the context alive
        // for the call, because the thread must take the same mutex to clear the pointer before
        // its context is destroyed.
        if (state_->background_loop) state_->background_loop->stop();
    }
    thread_.join();
}

asio::awaitable<void> WecomReceiver::send_text(std::string chat_id, std::string text, std::string to_user_id) {
    ordered_json body = ordered_json::object();
    body["aibotid"] = state_->bot_id;
    body["msgtype"] = "text";
    body["text"] = ordered_json{{"content", text}};
    // With both given, the chat wins and to_user_id is not sent.
    if (!chat_id.empty()) {
        body["chatid"] = chat_id;
    } else if (!to_user_id.empty()) {
        body["touserid"] = to_user_id;
    }
    // A copy of its own, so the state outlives this object if that is destroyed while the send is
    // waiting.
    auto state = state_;
    co_await state->send_frame("aibot_send_msg", frame_text("aibot_send_msg", fresh_req_id(), std::move(body)));
}

// Answers by request id without the message's `reply` function. Here req_id goes into the body and
// the header gets a fresh id, whereas `reply` puts the message's id in the header.
asio::awaitable<void> WecomReceiver::_respond_msg(std::string req_id, std::string chat_id, std::string text, bool finish) {
    ordered_json body = ordered_json::object();
    body["req_id"] = req_id;
    body["aibotid"] = state_->bot_id;
    body["msgtype"] = "stream";
    body["stream"] = stream_member(text, finish);
    if (!chat_id.empty()) body["chatid"] = chat_id;
    auto state = state_;
    co_await state->send_frame("aibot_respond_msg", frame_text("aibot_respond_msg", fresh_req_id(), std::move(body)));
}

bool WecomReceiver::is_connected() const {
    std::lock_guard lock(state_->mutex);
    // True as soon as the WebSocket is open, which is before the platform has answered the
    // subscription.
    return state_->live && state_->live->open.load();
}

bool WecomReceiver::is_stopped() const { return state_->stopped.load(); }
// Set in the constructor and not changed afterwards, so it is read without the lock; the reference
// lasts as long as the state.
const std::string& WecomReceiver::bot_id() const { return state_->bot_id; }
const std::string& WecomReceiver::endpoint() const { return state_->endpoint; }

}  // namespace tovalin::im::platform
