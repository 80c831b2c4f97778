/*
 * Keeps a WebSocket connection to Feishu open and hands incoming messages to a callback. Each
 * start creates a Run with its own event loop, on which connection_loop() looks up an address,
 * connects, serves, and begins again after a loss. While connected, a reader, a writer and a
 * pinger share an Outbox; the reader joins event parts, delivers them and queues the answers.
 * Settings and the current run live in Shared, which the loop's thread co-owns. stop() reaches the
 * loop by posting to it and calling close_connection, which each stage points at its own way of
 * ending.
 */
#include "middleware/im/im_platform/feishu/receiver.h"

#include <atomic>
#include <charconv>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "middleware/im/im_platform/feishu/feishu_platform.h"
#include "middleware/im/im_platform/feishu/frame.h"
#include "middleware/im/im_platform/platform_config.h"
#include "middleware/im/im_platform/record_fields.h"
#include "utils/logger.h"
#include "utils/net/http_client.h"
#include "utils/net/ws_client.h"
#include "utils/text.h"

namespace tovalin::im::platform {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using utils::cp_cut;
using utils::json_parse;

namespace {

// The logger is fetched on first use and then kept; initialising a function-local static is
// thread-safe.
auto log() {
    static auto logger = get_logger("middleware.im.im_platform.feishu.receiver");
    return logger;
}

constexpr const char* kEndpointPath = "/callback/ws/endpoint";
// Upper bound for one incoming WebSocket message, handed to the client in handshake_options().
constexpr std::size_t kMaxMessageBytes = 8u * 1024 * 1024;

// kEndpointPath begins with a slash, so a base address ending in one would give a double slash.
std::string strip_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// Strings come back without quotes, null as empty text, anything else as compact JSON: 5 becomes
// "5". Invalid UTF-8 is replaced, because dump() would otherwise throw on it.
std::string json_text(const ordered_json& value) {
    if (value.is_null()) return {};
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A missing key, a null value and a parent that is no object all give empty text, so callers need
// no checks of their own.
std::string text_at(const ordered_json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it == object.end() ? std::string() : json_text(*it);
}

// Only an absent or empty header takes the fallback. The whole text must be a number: "3x" throws
// FrameError, which read_loop() answers by skipping the frame.
int header_int(const Frame& frame, std::string_view key, int fallback) {
    auto text = frame.header(key);
    if (!text || text->empty()) return fallback;
    int value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size()) throw FrameError("header " + std::string(key) + " is no number");
    return value;
}

// Where the long connection lives, read from the address the platform gave.
struct Endpoint {
    bool tls = true;
    std::string host;
    std::string port;
    std::string target;  // path and query
    // Stays 0 when the address names none; it is sent as the service of every ping.
    std::int32_t service_id = 0;
};

// parse_endpoint() strips the brackets of an IPv6 host before asking, so from there the bare form
// is the one that matches.
bool is_loopback(std::string_view host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

// The first match wins and the value is not percent-decoded: "a=1&service_id=7" gives "7". A
// missing name and a name without a value both give empty text.
std::string query_value(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

// Only wss:// is taken from the platform; ws:// is accepted for a loopback host alone (a local test
// server), so a reply cannot move the connection, and the credentials behind it, onto plain text.
Endpoint parse_endpoint(std::string_view url) {
    Endpoint ep;
    std::string_view rest;
    if (url.starts_with("wss://")) {
        rest = url.substr(6);
    } else if (url.starts_with("ws://")) {
        ep.tls = false;
        rest = url.substr(5);
    } else {
        throw std::runtime_error("the long-connection address is no WebSocket address");
    }
    const auto slash = rest.find_first_of("/?");
    const auto authority = rest.substr(0, slash);
    ep.target = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
    // A request target has to begin with a slash, so "?a=1" becomes "/?a=1".
    if (ep.target.front() == '?') ep.target.insert(0, "/");
    // Text before an '@' would be user information, which the code below would take for part of
    // the host.
    if (authority.empty() || authority.find('@') != std::string_view::npos) {
        throw std::runtime_error("the long-connection address has no usable host");
    }
    std::string_view host = authority;
    std::string_view port;
    // The colons inside an IPv6 address are no port separators, so the brackets are matched first:
    // "[::1]:9000" gives host "::1" and port "9000".
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) throw std::runtime_error("the long-connection address has a bad host");
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    ep.host = std::string(host);
    ep.port = port.empty() ? std::string(ep.tls ? "443" : "80") : std::string(port);
    // Tested on the extracted host, so a port or brackets cannot affect the comparison.
    if (!ep.tls && !is_loopback(ep.host)) {
        throw std::runtime_error("the platform offered an unencrypted long connection to " + ep.host + "; refused");
    }
    if (const auto q = ep.target.find('?'); q != std::string::npos) {
        // A missing or unreadable id is tolerated: from_chars leaves service_id at 0 then.
        const auto id = query_value(std::string_view(ep.target).substr(q + 1), "service_id");
        std::from_chars(id.data(), id.data() + id.size(), ep.service_id);
    }
    return ep;
}

// The connection's settings as the platform states them (seconds on the wire).
struct ClientConfig {
    // These values hold until the platform or the receiver's options give others.
    std::chrono::milliseconds ping_interval{120s};
    int reconnect_count = -1;  // below 0: no limit
    std::chrono::milliseconds reconnect_interval{120s};
    std::chrono::milliseconds reconnect_nonce{30s};
};

// Called with the look-up's reply and again for pongs that carry settings, so values can change
// while connected. The options are written last and therefore win each time. A value that is no
// object changes nothing.
void apply_client_config(ClientConfig& config, const ordered_json& value, const FeishuReceiverOptions& options) {
    if (!value.is_object()) return;
    auto seconds = [&](const char* key, std::chrono::milliseconds& out) {
        auto it = value.find(key);
        // A missing, negative or non-numeric entry keeps the present setting. Fractions are kept
        // to the millisecond: 1.5 becomes 1500 ms.
        if (it != value.end() && it->is_number() && it->get<double>() >= 0) {
            out = std::chrono::milliseconds(static_cast<long long>(it->get<double>() * 1000));
        }
    };
    seconds("PingInterval", config.ping_interval);
    seconds("ReconnectInterval", config.reconnect_interval);
    seconds("ReconnectNonce", config.reconnect_nonce);
    if (auto it = value.find("ReconnectCount"); it != value.end() && it->is_number_integer()) {
        config.reconnect_count = it->get<int>();
    }
    if (options.ping_interval) config.ping_interval = *options.ping_interval;
    if (options.reconnect_interval) config.reconnect_interval = *options.reconnect_interval;
    if (options.reconnect_nonce) config.reconnect_nonce = *options.reconnect_nonce;
    // A zero interval would ping without pause.
    if (config.ping_interval < 10ms) config.ping_interval = 10ms;
}

}  // namespace

// ---- message map ----------------------------------------------------------------------------------------

IMIncomingMessage feishu_message_map(const ordered_json& event) {
    const auto& message = member(event, "message");
    const auto& sender = member(event, "sender");

    // The content is itself JSON inside a string: {"text":"hi"} yields "hi". Content without a
    // "text" entry, or that cannot be parsed, is passed on as it came.
    std::string raw_content = text_at(message, "content");
    std::string content = raw_content;
    auto decoded = json_parse(raw_content.empty() ? std::string_view("{}") : std::string_view(raw_content));
    if (decoded && decoded->is_object()) {
        auto text = decoded->find("text");
        content = text != decoded->end() ? json_text(*text) : raw_content;
    }
    std::string msg_type = text_at(message, "message_type");
    if (msg_type.empty()) msg_type = "text";

    // Stays an empty array when nobody is mentioned, so the field has one type. Of a mention's ids
    // only open_id is kept.
    ordered_json mentions = ordered_json::array();
    if (const auto& list = member(message, "mentions"); list.is_array()) {
        for (const auto& m : list) {
            mentions.push_back({{"key", text_at(m, "key")},
                                {"name", text_at(m, "name")},
                                {"id", text_at(member(m, "id"), "open_id")}});
        }
    }

    IMIncomingMessage out;
    // Apart from mentions, every field is a string, empty when the event lacks it; create_time is
    // not converted to a number.
    out.fields = ordered_json{
        {"id", text_at(message, "message_id")},
        {"chat_id", text_at(message, "chat_id")},
        {"sender_id", text_at(member(sender, "sender_id"), "open_id")},
        {"content", std::move(content)},
        {"msg_type", std::move(msg_type)},
        {"create_time", text_at(message, "create_time")},
        {"root_id", text_at(message, "root_id")},
        {"parent_id", text_at(message, "parent_id")},
        {"chat_type", text_at(message, "chat_type")},
        {"mentions", std::move(mentions)},
    };
    return out;
}

// ---- shared state ---------------------------------------------------------------------------------------

namespace {

// One start of the receiver: its event loop and what stop() needs to reach it. Shared by the thread that
// runs the loop and by stop(), so a thread given up after its time-out still owns what it uses.
struct Run {
    // ended is declared before ended_future and so exists when its future is taken; the order of
    // these members matters.
    explicit Run(bool background) : background(background), ended_future(ended.get_future().share()) {}

    // Decides where plain callbacks run: on the pool when true, on the loop's own thread when
    // false.
    const bool background;
    // One thread at a time runs this loop, which is why the members used only there need no lock.
    asio::io_context ctx{1};
    // Set from whichever thread calls stop() and checked by the coroutines after they resume,
    // hence atomic.
    std::atomic<bool> stop_requested{false};
    std::promise<void> ended;  // the connection and its reconnection are over
    // Shared, because both stop() and the clean-up in run_here() wait on it.
    std::shared_future<void> ended_future;

    // Used on the loop's thread only.
    asio::steady_timer wait_timer{ctx};
    // Replaced at each stage: it cancels the look-up, closes the socket while connecting, or asks
    // for a closing handshake once connected. It captures locals of that stage and must be cleared
    // before they go.
    std::function<void()> close_connection;  // ends whatever the connection is doing now
    // A list, because running tasks hold on to their own signal and iterator, which must stay
    // valid while others are added and removed.
    std::list<asio::cancellation_signal> tasks;  // asynchronous callbacks still running
    // Kept across reconnections of one run; the next start begins with the defaults.
    ClientConfig config;

    // Filled for a background start only; run_here() joins it before it returns.
    std::optional<asio::thread_pool> pool;  // plain callbacks in the background
};

}  // namespace

// Owned jointly by the receiver and the thread that runs the loop, so a thread that stop() had to
// leave behind still finds its callback and settings.
struct FeishuReceiver::Shared {
    IncomingCallback on_message;
    std::string app_id;
    std::string app_secret;
    std::string encrypt_key;
    std::string verification_token;
    std::string base_url;
    FeishuReceiverOptions options;

    // Cleared by stop() and set again by the next start.
    std::atomic<bool> auto_reconnect{true};
    // True from begin_run() to end_run(); atomic, so is_running() can read it without the mutex.
    std::atomic<bool> running{false};

    std::mutex mutex;  // guards the three below
    // Empty while no run is active, which is how begin_run() tells that a start is allowed.
    std::shared_ptr<Run> run;
    std::thread thread;
    // Becomes ready when the background thread exits. It allows a wait with a time limit, which
    // std::thread::join() does not offer.
    std::shared_future<void> thread_done;
};

namespace {

using Shared = FeishuReceiver::Shared;

// ---- delivery ------------------------------------------------------------------------------------------

void call_plain(const std::shared_ptr<Shared>& shared, const IMIncomingMessage& message) {
    // Nothing thrown by the callback may leave here: an exception escaping on a pool thread would
    // terminate the process.
    try {
        shared->on_message.plain(message);
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(log(), "处理飞书消息时出错：{}", e.what());
    } catch (...) {
        SPDLOG_LOGGER_ERROR(log(), "处理飞书消息时出错：unknown error");
    }
}

void spawn_async(const std::shared_ptr<Shared>& shared, Run* run, IMIncomingMessage message) {
    // Entered before the task is spawned, because the slot bound below belongs to this signal and
    // the completion handler erases the entry.
    auto& signal = run->tasks.emplace_back();
    auto it = std::prev(run->tasks.end());
    auto task = shared->on_message.async(std::move(message));
    asio::co_spawn(run->ctx, std::move(task),
                   asio::bind_cancellation_slot(signal.slot(), [run, it](std::exception_ptr error) {
                       // The clean-up in run_here() waits for this list to become empty, so the
                       // entry goes on success and on failure alike. The handler runs on the
                       // loop's thread, as the list requires.
                       run->tasks.erase(it);
                       if (!error) return;
                       try {
                           std::rethrow_exception(error);
                       } catch (const boost::system::system_error& e) {
                           // An aborted operation is the expected end of a task that run_here()
                           // cancelled, so it is not reported.
                           if (e.code() != asio::error::operation_aborted) {
                               SPDLOG_LOGGER_ERROR(log(), "处理飞书消息时出错：{}", e.what());
                           }
                       } catch (const std::exception& e) {
                           SPDLOG_LOGGER_ERROR(log(), "处理飞书消息时出错：{}", e.what());
                       } catch (...) {
                           SPDLOG_LOGGER_ERROR(log(), "处理飞书消息时出错：unknown error");
                       }
                   }));
}

// A "message received" event: build the map, then hand it to the callback without holding the
// connection back (except a plain callback of the blocking start, which runs here).
void handle_message_event(const std::shared_ptr<Shared>& shared, Run* run,
                          const ordered_json& event) {
    if (run->stop_requested) return;
    try {
        SPDLOG_LOGGER_INFO(log(), "[feishu-receiver] _handle 被调用，开始解析消息");
        auto message = feishu_message_map(event);
        if (!run->background) {
            const auto& sender_id = member(member(event, "sender"), "sender_id");
            SPDLOG_LOGGER_INFO(log(), "[feishu-receiver] Raw event data - message_id: {}, chat_id: {}",
                               message.text("id"), message.text("chat_id"));
            SPDLOG_LOGGER_INFO(log(), "[feishu-receiver] Sender info - sender_id type: {},sender_id: {}",
                               sender_id.type_name(), json_text(sender_id));
            if (sender_id.is_object()) {
                SPDLOG_LOGGER_INFO(log(), "[feishu-receiver] sender_id.open_id: {}", text_at(sender_id, "open_id"));
            }
            SPDLOG_LOGGER_INFO(log(), "[feishu-receiver] Parsed message dict: {}", json_text(message.fields));
        } else {
            SPDLOG_LOGGER_INFO(log(), "[feishu-receiver] Parsed message: {}...", cp_cut(message.text("content"), 30));
        }
        // An asynchronous callback becomes a task of its own on the loop. A plain one goes to the
        // pool in a background run; in the blocking start it runs right here, and reading, pings
        // and answers wait until it returns.
        if (shared->on_message.is_async()) {
            spawn_async(shared, run, std::move(message));
        } else if (run->background) {
            // The plain run pointer holds because the pool belongs to the run and is joined before
            // run_here() gives it up. The message is moved into the job, as this function returns
            // before the job runs.
            asio::post(*run->pool, [shared, run, message = std::move(message)] {
                // Checked again on the worker: a job still queued when the stop comes ends without
                // calling the callback.
                if (!run->stop_requested) call_plain(shared, message);
            });
        } else {
            call_plain(shared, message);
        }
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(log(), "处理飞书消息时出错：{}", e.what());
    }
}

// One whole event payload (the joined parts of a data frame of type "event").
void handle_event_payload(const std::shared_ptr<Shared>& shared, Run* run,
                          std::string_view payload) {
    auto body = json_parse(payload);
    if (!body || !body->is_object()) {
        SPDLOG_LOGGER_WARN(log(), "[FeishuReceiver] Event that is no JSON object ignored");
        return;
    }
    // The payload has the shape {"header": {"event_type": ...}, "event": {...}}; the type alone
    // selects the handling.
    const auto event_type = text_at(member(*body, "header"), "event_type");
    if (event_type == "im.message.receive_v1") {
        handle_message_event(shared, run, member(*body, "event"));
    } else if (event_type == "im.message.message_read_v1") {
        // Read receipts need nothing from us beyond the acknowledgement.
    } else {
        SPDLOG_LOGGER_DEBUG(log(), "[FeishuReceiver] Event {} ignored", event_type);
    }
}

// ---- one connection -----------------------------------------------------------------------------------

// The write queue of one connection. Only the writer task writes to the socket, so frames never
// interleave; the reader and the pinger queue and return.
struct Outbox {
    // The timer serves as a signal, not a clock: it is set to the end of time, and cancelling it
    // wakes the writer.
    explicit Outbox(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
    std::deque<std::string> frames;
    // The writer closes only after the queue is empty, so answers already queued still go out.
    bool close_requested = false;
    // Set by whichever of the reader and the writer ends first; the other loops leave when they
    // see it.
    bool ended = false;
    asio::steady_timer wake;

    void push(std::string frame) {
        if (ended) return;
        frames.push_back(std::move(frame));
        // Cancelling without a waiter does nothing, and no wake-up is lost: the writer looks at
        // the queue before each wait, on the same thread.
        wake.cancel();
    }
};

asio::awaitable<void> write_loop(net::WsClient& ws, Outbox& out, asio::steady_timer& ping_timer) {
    boost::system::error_code ec;
    while (!out.ended) {
        if (!out.frames.empty()) {
            // Taken out before the write suspends, because push() may change the queue in the
            // meantime.
            std::string frame = std::move(out.frames.front());
            out.frames.pop_front();
            co_await ws.write(std::move(frame), ec);
            if (ec) break;
            continue;
        }
        if (out.close_requested) {
            // The closing handshake is bounded: a peer that does not answer it gets a second.
            co_await ws.close(1s, ec);
            break;
        }
        out.wake.expires_at(asio::steady_timer::time_point::max());
        // A cancelled wait is the wake-up itself, so ec is not examined; the loop looks at the
        // queue and the flags again.
        co_await out.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Set before the others are woken, so that they find it when they resume.
    out.ended = true;
    ping_timer.cancel();
    ws.close_socket();  // ends the reader's pending read
}

// The first ping goes out as soon as the connection is served. Its bytes never change, so they are
// encoded once.
asio::awaitable<void> ping_loop(Run* run, Outbox& out, asio::steady_timer& timer,
                                std::int32_t service_id) {
    boost::system::error_code ec;
    Frame ping;
    ping.service = service_id;
    ping.method = Frame::control;
    ping.headers = {{"type", "ping"}};
    const std::string bytes = ping.encode();
    while (!out.ended) {
        out.push(bytes);
        // Read anew every round, because a pong may have changed the interval; the change counts
        // from the next wait.
        timer.expires_after(run->config.ping_interval);
        // The reader or the writer cancels this wait on ending, and the loop condition then lets
        // the pinger finish at once.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

asio::awaitable<void> read_loop(std::shared_ptr<Shared> shared, Run* run, net::WsClient& ws, Outbox& out,
                                asio::steady_timer& ping_timer) {
    // One assembler per connection: parts left over from a lost connection are never joined with
    // later ones.
    FrameAssembler assembler(shared->options.fragment_expiry);
    boost::system::error_code ec;
    while (!out.ended) {
        const std::string message = co_await ws.read(ec);
        if (ec) {
            // A close by the platform is logged as information and a lost connection as a warning,
            // except after a stop, when an error is to be expected.
            const bool closed = net::WsClient::closed_by_peer(ec);
            if (!run->stop_requested && !closed) {
                SPDLOG_LOGGER_WARN(log(), "[FeishuReceiver] Long connection lost: {}", ec.message());
            } else if (closed) {
                SPDLOG_LOGGER_INFO(log(), "[FeishuReceiver] Long connection closed by the platform ({})",
                                   ws.peer_close_code());
            }
            break;
        }
        // Taken before any work on the frame: it is the assembler's clock and the start of the
        // time reported in biz_rt.
        const auto received = std::chrono::steady_clock::now();
        Frame frame;
        try {
            frame = Frame::decode(message);
        } catch (const FrameError& e) {
            SPDLOG_LOGGER_WARN(log(), "[FeishuReceiver] Unreadable frame ignored: {}", e.what());
            continue;
        }
        const auto type = frame.header_or("type");
        if (frame.method == Frame::control) {
            if (type == "pong" && !frame.payload.empty()) {
                // A pong may carry new connection settings as JSON; an empty or unreadable payload
                // leaves the present ones.
                if (auto config = json_parse(frame.payload)) {
                    apply_client_config(run->config, *config, shared->options);
                }
            }
            continue;
        }
        if (frame.method != Frame::data) continue;
        // Once stopping, an event is neither handled nor acknowledged: the platform delivers it again
        // (to the next connection) instead of counting it as received and dropped.
        if (run->stop_requested) continue;

        std::optional<std::string> whole;
        try {
            // The defaults 1 and 0 describe an event that was not split. The payload can be moved
            // away because the answer below puts its own in its place.
            whole = assembler.add(frame.header_or("message_id"), header_int(frame, "sum", 1),
                                  header_int(frame, "seq", 0), std::move(frame.payload), received);
        } catch (const FrameError& e) {
            SPDLOG_LOGGER_WARN(log(), "[FeishuReceiver] Event part ignored: {}", e.what());
            continue;
        }
        // A part that leaves the event incomplete gets no answer; the frame that completes it is
        // the one answered.
        if (!whole) continue;
        if (type == "event") handle_event_payload(shared, run, *whole);

        // The platform delivers an event again when this answer is late (3 seconds) or is no success, so
        // every event is answered with success, whatever its handling did.
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - received);
        // The answer is the received frame itself with a new payload and one more header, so its
        // ids and other headers go back unchanged.
        frame.set_header("biz_rt", std::to_string(took.count()));
        frame.payload = R"({"code":200})";
        out.push(frame.encode());
    }
    // The counterpart of the writer's ending: the flag first, then both sleepers are woken so that
    // serve() can return.
    out.ended = true;
    out.wake.cancel();
    ping_timer.cancel();
}

asio::awaitable<void> serve(std::shared_ptr<Shared> shared, Run* run, net::WsClient& ws,
                            std::int32_t service_id) {
    auto ex = co_await asio::this_coro::executor;
    Outbox out(ex);
    asio::steady_timer ping_timer(ex);
    // From here on a stop no longer cuts the socket: it asks the writer, which empties the queue
    // and then performs the closing handshake.
    run->close_connection = [&out] {
        out.close_requested = true;
        out.wake.cancel();
    };
    // The joined wait ends only when all three loops have, which lets them use out and ping_timer
    // by reference.
    auto all = read_loop(shared, run, ws, out, ping_timer) && write_loop(ws, out, ping_timer) &&
               ping_loop(run, out, ping_timer, service_id);
    co_await std::move(all);
    // The closer refers to out, which ceases to exist when this function returns.
    run->close_connection = nullptr;
}

// With a ping interval of 120 s the idle limit is 360 s; with 1 s it is held at the floor of 10 s.
net::WsHandshakeOptions handshake_options(const ClientConfig& config) {
    net::WsHandshakeOptions options;
    options.handshake_timeout = 10s;
    // The platform answers every ping; a connection silent for three intervals is gone.
    options.idle_timeout = std::max<std::chrono::milliseconds>(config.ping_interval * 3, 10s);
    // Pings on this connection are Feishu frames sent by ping_loop(), so the WebSocket layer's own
    // are switched off.
    options.keep_alive_pings = false;
    options.read_message_max = kMaxMessageBytes;
    options.binary = true;
    return options;
}

// The platform's reasons are in its Handshake- headers, which are added when present. With status
// 0 only the error text is given.
std::string handshake_refusal(const net::WsHandshakeReply& reply, const boost::system::error_code& ec) {
    std::string text = "WebSocket handshake refused: " + ec.message();
    if (reply.status != 0) {
        text += ", status " + std::to_string(reply.status);
        for (const char* name : {"Handshake-Status", "Handshake-Msg", "Handshake-Autherrcode"}) {
            if (auto value = reply.header(name)) text += ", " + std::string(name) + " " + *value;
        }
    }
    return text;
}

// Forgets the connection's closer when the connection's frame ends, whichever way it ends, so that a
// later stop() never reaches a socket that is gone.
struct CloserReset {
    Run* run;
    ~CloserReset() { run->close_connection = nullptr; }
};

// Connects to `ep` and serves the connection until it ends; true once it was made. Throws when it
// cannot be made.
asio::awaitable<bool> connect_and_serve(std::shared_ptr<Shared> shared, Run* run, Endpoint ep) {
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    net::WsTransportOptions transport;
    transport.tls = ep.tls;
    // Acknowledgements are small and late ones make the platform deliver again: no Nagle delay.
    transport.no_delay = true;
    if (ep.tls) {
        // The configured bundle comes first, then the default one; if both are empty, the TLS
        // library's own verify paths are used.
        transport.ca_file = shared->options.ca_bundle.empty() ? net::default_ca_bundle() : shared->options.ca_bundle;
        transport.default_verify_paths = transport.ca_file.empty();
    }
    net::WsClient ws(ex, std::move(transport));
    // Declared after ws and therefore destroyed before it, so the closer is forgotten while the
    // socket still exists.
    CloserReset reset_closer{run};
    // Until the connection is served there is nothing to finish politely: a stop closes the
    // socket, which ends the pending step.
    run->close_connection = [&ws] { ws.close_socket(); };
    co_await ws.resolve(ep.host, ep.port, ec);
    if (ec) throw std::runtime_error("cannot resolve " + ep.host + ": " + ec.message());
    // A look-up may succeed although a stop came meanwhile, so the flag is checked before going
    // on.
    if (run->stop_requested) co_return false;

    // The port is named only when it is not the scheme's default: "host" for wss on 443,
    // "host:8443" otherwise.
    const std::string host_header = ep.host + ((ep.port == "443" && ep.tls) || (ep.port == "80" && !ep.tls) ? "" : ":" + ep.port);
    co_await ws.connect(10s, ec);
    if (ec) throw std::runtime_error("cannot connect to " + ep.host + ": " + ec.message());
    if (ep.tls) {
        co_await ws.tls_handshake(ep.host, 10s, ec);
        if (ec) throw std::runtime_error("TLS handshake with " + ep.host + " failed: " + ec.message());
    }
    net::WsHandshakeReply reply;
    co_await ws.handshake(host_header, ep.target, handshake_options(run->config), ec, &reply);
    if (ec) throw std::runtime_error(handshake_refusal(reply, ec));
    if (run->stop_requested) co_return false;
    SPDLOG_LOGGER_INFO(log(), "[FeishuReceiver] Long connection established with {}", ep.host);
    co_await serve(shared, run, ws, ep.service_id);
    // True even if the connection lasted only a moment; connection_loop() then clears its count of
    // failures.
    co_return true;
}

// Returns a failure as a value instead of throwing. In discover() this runs against a timer under
// ||, which waits for the first branch that succeeds; a thrown error would not count, and the wait
// would go on with a timer that never expires.
asio::awaitable<std::pair<net::HttpResponse, std::exception_ptr>> fetch(net::HttpRequest request) {
    std::exception_ptr failure;
    try {
        auto reply = co_await net::request(std::move(request));
        co_return std::make_pair(std::move(reply), nullptr);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return std::make_pair(net::HttpResponse{}, failure);
}

// Asks the platform where to connect. The request carries the app secret, so it may not follow a
// redirect elsewhere, and neither it nor the answer (whose address holds a ticket) is logged.
asio::awaitable<Endpoint> discover(std::shared_ptr<Shared> shared, Run* run) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = shared->base_url + kEndpointPath;
    request.headers = {{"Content-Type", "application/json"}, {"locale", "zh"}};
    request.body = ordered_json{{"AppID", shared->app_id}, {"AppSecret", shared->app_secret}}.dump();
    request.total_timeout = 15s;
    request.same_origin_redirects_only = true;

    asio::steady_timer closer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    // Lets stop() end the look-up without waiting for the request's 15 seconds.
    run->close_connection = [&closer] { closer.cancel(); };
    auto fetching = fetch(std::move(request));
    // as_tuple turns the cancelled wait into a normal result. Were it thrown, || would count the
    // branch as failed and keep waiting for the request.
    auto closing = closer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto race = std::move(fetching) || std::move(closing);
    auto outcome = co_await std::move(race);
    run->close_connection = nullptr;
    // Index 1 means the closer won, that is, a stop. connection_loop() catches this, sees the flag
    // and ends without a warning.
    if (outcome.index() == 1) throw std::runtime_error("stopped while looking up the long connection");
    auto& [reply, failure] = std::get<0>(outcome);
    if (failure) std::rethrow_exception(failure);

    auto body = json_parse(reply.body);
    // The HTTP status appears only in this message; for a JSON body the code inside decides.
    if (!body || !body->is_object()) {
        throw std::runtime_error("the long-connection look-up answered HTTP " + std::to_string(reply.status) +
                                 " without JSON");
    }
    const auto& code = member(*body, "code");
    // A missing or non-integer code counts as a refusal too, and the error then carries 0 as its
    // number.
    if (!code.is_number_integer() || code.get<long long>() != 0) {
        throw IMError("the long-connection look-up was refused: code " + json_text(code) + ", " +
                          text_at(*body, "msg"),
                      code.is_number_integer() ? static_cast<int>(code.get<long long>()) : 0, "feishu");
    }
    const auto& data = member(*body, "data");
    auto url = text_at(data, "URL");
    if (url.empty()) throw std::runtime_error("the long-connection look-up answered no address");
    // Applied before connecting, because the handshake's idle limit is derived from the ping
    // interval.
    apply_client_config(run->config, member(data, "ClientConfig"), shared->options);
    co_return parse_endpoint(url);
}

// Both ends are included: 30 s gives anything from 0 to 30000 ms. The spread keeps clients that
// lost their connections together from returning at the same instant.
std::chrono::milliseconds random_wait(std::chrono::milliseconds upto) {
    if (upto <= 0ms) return 0ms;
    // One generator per thread, so receivers on different threads need no lock for it.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<long long> pick(0, upto.count());
    return std::chrono::milliseconds(pick(rng));
}

// Connects, and after every loss connects again (a random wait up to the nonce first, then every
// interval while attempts fail), until stop() or the platform's attempt limit.
asio::awaitable<void> connection_loop(std::shared_ptr<Shared> shared, Run* run) {
    // The empty object brings no platform settings but puts the receiver's options in place before
    // the first attempt.
    apply_client_config(run->config, ordered_json::object(), shared->options);
    int failures = 0;         // attempts failed in a row
    int waits = -1;           // waits in the current reconnection: the first is random up to the nonce
    while (!run->stop_requested) {
        // The first attempt starts at once, as waits is -1. After a loss it is 0: with a nonce of
        // 30 s and an interval of 120 s, the first wait is random up to 30 s and each further one
        // is 120 s.
        if (waits >= 0) {
            const auto wait = waits == 0 ? random_wait(run->config.reconnect_nonce) : run->config.reconnect_interval;
            ++waits;
            boost::system::error_code ec;
            run->wait_timer.expires_after(wait);
            co_await run->wait_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            // A cancelled wait arrives here like an expired one, so the flags decide and not ec.
            if (run->stop_requested || !shared->auto_reconnect) break;
            SPDLOG_LOGGER_INFO(log(), "[FeishuReceiver] Reconnecting to the long connection");
        }
        bool connected = false;
        try {
            // Looked up again for every attempt, so each connection uses a fresh address and
            // current settings.
            auto ep = co_await discover(shared, run);
            if (run->stop_requested) break;
            connected = co_await connect_and_serve(shared, run, std::move(ep));
        } catch (const std::exception& e) {
            // A stage left by an exception may have set a closer that refers to its own locals,
            // which are gone now.
            run->close_connection = nullptr;
            if (run->stop_requested) break;
            SPDLOG_LOGGER_WARN(log(), "[FeishuReceiver] Long connection attempt failed: {}", e.what());
        }
        if (run->stop_requested || !shared->auto_reconnect) break;
        if (connected) {
            failures = 0;
            waits = 0;
        } else {
            ++failures;
            if (waits < 0) waits = 0;
            // With a limit of 3 the fourth failure in a row gives up; with 0 the first one does; a
            // negative limit never does.
            if (run->config.reconnect_count >= 0 && failures > run->config.reconnect_count) {
                SPDLOG_LOGGER_ERROR(log(), "[FeishuReceiver] 飞书长链接启动失败: gave up after {} attempts", failures);
                break;
            }
        }
    }
}

// Runs one start on the calling thread until its loop ends, then cleans up: asynchronous callbacks
// still running are given the grace to finish (an answer being written reaches its sender), then
// cancelled and given a moment to unwind; the callback workers are joined.
void run_here(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Run>& owner) {
    // Everything on the loop points at the run by plain pointer: the loop lives inside the run, so
    // nothing on it outlives the run, and nothing on it keeps the run alive.
    Run* run = owner.get();
    // The handler runs however the loop coroutine ends, so ended is fulfilled after an error too
    // and stop() does not sit out its whole time limit.
    asio::co_spawn(run->ctx, connection_loop(shared, run), [run](std::exception_ptr error) {
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                SPDLOG_LOGGER_ERROR(log(), "[FeishuReceiver] 飞书长链接启动失败: {}", e.what());
            } catch (...) {
            }
        }
        run->ended.set_value();
    });
    try {
        // Returns when no work is left, when stop() halts the loop, or by an exception from a
        // handler; the clean-up below copes with all three.
        run->ctx.run();
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(log(), "[FeishuReceiver] 飞书长链接启动失败: {}", e.what());
    }
    try {
        // Until the connection's coroutine and the callbacks' tasks are over (an HTTP transfer may still
        // answer on this loop), within a bound.
        const auto drain = [run](std::chrono::milliseconds bound) {
            const auto deadline = std::chrono::steady_clock::now() + bound;
            while (std::chrono::steady_clock::now() < deadline &&
                   (run->ended_future.wait_for(0s) != std::future_status::ready || !run->tasks.empty())) {
                // A loop that has stopped or run out of work does nothing more until it is
                // restarted.
                run->ctx.restart();
                // Without outstanding work run_for() returns 0 immediately; the short sleep keeps
                // this from spinning while the wait goes on.
                if (run->ctx.run_for(20ms) == 0) std::this_thread::sleep_for(2ms);
            }
        };
        // Repeats what stop() posts, because the loop may have ended by an exception with no stop
        // requested. Posted, so it runs inside the following drain.
        asio::post(run->ctx, [run] {
            run->stop_requested = true;
            run->wait_timer.cancel();
            if (run->close_connection) run->close_connection();
        });
        drain(shared->options.callback_grace);
        if (!run->tasks.empty()) {
            SPDLOG_LOGGER_WARN(log(), "[FeishuReceiver] {} message handler(s) did not end within {} ms of the stop; "
                               "cancelling", run->tasks.size(), shared->options.callback_grace.count());
        }
        // Only tasks that outlasted the grace are still listed; the drain that follows gives them
        // two seconds to unwind.
        asio::post(run->ctx, [run] {
            for (auto& task : run->tasks) task.emit(asio::cancellation_type::terminal);
        });
        drain(2s);
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_DEBUG(log(), "[FeishuReceiver] Clean-up after the loop: {}", e.what());
    }
    // Waits without a limit for plain callbacks already running, while queued ones see the stop
    // and return. The limit for a background run is in stop().
    if (run->pool) run->pool->join();
}

}  // namespace

// ---- FeishuReceiver -------------------------------------------------------------------------------------

FeishuReceiver::FeishuReceiver(IncomingCallback on_message, std::optional<std::string> app_id,
                               std::optional<std::string> app_secret, FeishuReceiverOptions options)
    : shared_(std::make_shared<Shared>()) {
    const auto section = PlatformSection::load("feishu");
    shared_->on_message = std::move(on_message);
    shared_->app_id = section.value("app_id", "FEISHU_APP_ID", {}, app_id.value_or(""));
    shared_->app_secret = section.value("app_secret", "FEISHU_APP_SECRET", {}, app_secret.value_or(""));
    shared_->encrypt_key = section.value("encrypt_key", "FEISHU_ENCRYPT_KEY");
    shared_->verification_token = section.value("verification_token", "FEISHU_VERIFICATION_TOKEN");
    shared_->base_url = strip_trailing_slashes(
        section.value("base_url", "FEISHU_BASE_URL", FeishuPlatform::kDefaultBaseUrl, options.base_url));
    // Moved last, because options.base_url is still read just above.
    shared_->options = std::move(options);
    // Checked here, so that a receiver without credentials fails on construction and not later on
    // a background thread.
    if (shared_->app_id.empty() || shared_->app_secret.empty()) {
        throw IMCredentialsMissing("飞书长链接需要 app_id 和 app_secret，请在 " + section.config_file().string() +
                                       " 的 im.feishu 节填写。",
                                   "feishu", section.config_file().string());
    }
    if (!shared_->on_message) throw std::invalid_argument("FeishuReceiver needs a message callback");
}

// May block as long as stop() does; a receiver that was never started has neither run nor thread,
// and nothing is waited for.
FeishuReceiver::~FeishuReceiver() {
    stop();
}

namespace {

std::shared_ptr<Run> begin_run(Shared& shared, bool background) {
    // Held from the check to the claim, so two starts at the same time cannot both succeed.
    std::lock_guard lock(shared.mutex);
    // A background run that ended by itself (the platform's attempt limit) left its thread to be joined.
    if (!shared.run && shared.thread.joinable() && shared.thread_done.valid() &&
        shared.thread_done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        // The thread is already exiting, so this does not hold up the start; afterwards it no
        // longer counts as joinable below.
        shared.thread.join();
    }
    // A thread that has ended its run but is not yet finished still counts as running.
    if (shared.run || shared.thread.joinable()) throw std::logic_error("the Feishu receiver is already running");
    auto run = std::make_shared<Run>(background);
    // A setting of zero or less still gives one worker, without which no plain callback would run.
    if (background) run->pool.emplace(static_cast<std::size_t>(std::max(1, shared.options.callback_threads)));
    // An earlier stop() cleared this, and the new run would otherwise not reconnect.
    shared.auto_reconnect = true;
    shared.running = true;
    shared.run = run;
    return run;
}

void end_run(Shared& shared, const std::shared_ptr<Run>& run) {
    std::lock_guard lock(shared.mutex);
    // Cleared only if it is still this run, so a late ending cannot remove another one.
    if (shared.run == run) shared.run.reset();
    shared.running = false;
}

}  // namespace

// Blocks the caller until stop() is called or the loop gives up; the loop and plain callbacks run
// on the calling thread.
void FeishuReceiver::start() {
    auto run = begin_run(*shared_, false);
    SPDLOG_LOGGER_INFO(log(), "正在建立飞书长链接...");
    run_here(shared_, run);
    end_run(*shared_, run);
}

void FeishuReceiver::start_in_background() {
    auto run = begin_run(*shared_, true);
    std::promise<void> done;
    auto done_future = done.get_future().share();
    // The thread owns the shared state and the run and does not capture the receiver itself, so it
    // may outlive it.
    std::thread thread([shared = shared_, run, done = std::move(done)]() mutable {
        SPDLOG_LOGGER_INFO(log(), "[FeishuReceiver] Background thread started");
        run_here(shared, run);
        end_run(*shared, run);
        SPDLOG_LOGGER_INFO(log(), "[FeishuReceiver] Background thread finished");
        // Signals only once the thread is really exiting, so a join after it is brief.
        done.set_value_at_thread_exit();
    });
    {
        std::lock_guard lock(shared_->mutex);
        shared_->thread = std::move(thread);
        shared_->thread_done = std::move(done_future);
    }
    SPDLOG_LOGGER_INFO(log(), "[FeishuReceiver] 飞书长链接已在后台启动");
}

// Ends the run in bounded steps: request the close, wait for the connection to end, halt the loop,
// then wait for the background thread. Without a run it does next to nothing, so it may be called
// again.
void FeishuReceiver::stop() {
    shared_->auto_reconnect = false;
    std::shared_ptr<Run> run;
    std::thread thread;
    std::shared_future<void> thread_done;
    {
        std::lock_guard lock(shared_->mutex);
        run = shared_->run;
        // Moved out under the lock, so of two simultaneous calls only one gets the thread to join
        // or detach.
        thread = std::move(shared_->thread);
        thread_done = shared_->thread_done;
        shared_->thread_done = {};
    }
    // The mutex is free from here on: end_run() needs it on the background thread, which could not
    // finish if it were held during the waits.
    if (run) {
        run->stop_requested = true;
        // The timer and the closer belong to the loop's thread, hence the post. The handler takes
        // a plain pointer, because it is stored in the run's own loop and a shared one could keep
        // the run alive in a circle.
        asio::post(run->ctx, [run = run.get()] {
            run->wait_timer.cancel();
            if (run->close_connection) run->close_connection();
        });
        // From the loop's own thread (a callback of the blocking start) there is nothing to wait for.
        if (!run->ctx.get_executor().running_in_this_thread()) {
            // Gives the closing handshake its chance, but a peer that does not respond holds the
            // caller no longer than this.
            run->ended_future.wait_for(shared_->options.disconnect_timeout);
        }
        // Makes run() return even while callbacks are pending; run_here() restarts the loop to
        // give those their grace.
        run->ctx.stop();
    }
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();  // stopped from its own thread: it ends once this call returns
        } else if (thread_done.wait_for(shared_->options.callback_grace + shared_->options.thread_end_timeout) ==
                   std::future_status::ready) {
            // Ready means the thread is exiting, so the join returns promptly.
            thread.join();
        } else {
            SPDLOG_LOGGER_ERROR(log(), "[FeishuReceiver] Background thread did not end within {} ms; left behind",
                                shared_->options.thread_end_timeout.count());
            // Destroying a joinable std::thread would terminate the process. The detached thread
            // keeps what it uses through its own shared pointers.
            thread.detach();
        }
    }
}

bool FeishuReceiver::is_running() const {
    return shared_->running;
}

// The reference is valid as long as the receiver; the id is not changed after construction.
const std::string& FeishuReceiver::app_id() const {
    return shared_->app_id;
}

// With background false this returns only after the connection is over, and the receiver handed
// back is no longer running.
std::unique_ptr<FeishuReceiver> start_feishu_receiver(IncomingCallback on_message, bool background) {
    auto receiver = std::make_unique<FeishuReceiver>(std::move(on_message));
    if (background) {
        receiver->start_in_background();
    } else {
        receiver->start();
    }
    return receiver;
}

}  // namespace tovalin::im::platform
