/*
 * Connects to a gateway over a WebSocket, registers as an agent and answers the channel messages
 * it is handed. message_loop reads the frames and spawns a handler for a new message, which either
 * refuses it with a notice or queues it by conversation. run_turns takes the queued messages one
 * at a time, in rotation over the conversations, runs them on agent_loop_ and sends the answers in
 * parts that fit the channel. in_hand_ and answers_ recognise a message handed over again. stop()
 * clears running_ first, then stores what still waits, and closes the connection last.
 */
#include "im/gateway/agent_worker.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "middleware/config/config_manager.h"
#include "middleware/im/gateway/protocol.h"
#include "middleware/im/gateway_starter.h"
#include "utils/logger.h"
#include "utils/net/ws_client.h"
#include "utils/text.h"
#include "weixin_sdk/utils.h"

namespace tovalin::im {

namespace asio = boost::asio;

namespace {

auto worker_log() {
    static auto logger = get_logger("im.gateway.agent_worker");
    return logger;
}

struct WsUrl {
    std::string host;
    std::string port;
    std::string target;
};

// Accepts the unencrypted scheme alone, matching the connection's tls = false. After the scheme,
// "gw:9000/ws" gives host "gw", port "9000" and target "/ws"; plain "gw" gives port "80" and
// target "/".
WsUrl parse_ws_url(const std::string& url) {
    constexpr std::string_view scheme = "ws://";
    if (url.rfind(scheme, 0) != 0) throw std::invalid_argument("Unsupported gateway address: " + url);
    std::string rest = url.substr(scheme.size());
    WsUrl out;
    const auto slash = rest.find('/');
    out.target = slash == std::string::npos ? "/" : rest.substr(slash);
    // Without a slash the position is npos, and substr(0, npos) keeps the whole text.
    rest = rest.substr(0, slash);
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos) {
        out.host = rest;
        out.port = "80";
    } else {
        out.host = rest.substr(0, colon);
        out.port = rest.substr(colon + 1);
    }
    if (out.host.empty()) throw std::invalid_argument("Unsupported gateway address: " + url);
    return out;
}

std::string text_or(const NullableText& value) { return value.str(); }

// Gives an empty string for metadata that is no object, a missing key or a value that is not a
// string, so callers can fall back on another field without handling exceptions.
std::string metadata_text(const ordered_json& metadata, const char* key) {
    if (!metadata.is_object()) return {};
    const auto it = metadata.find(key);
    if (it == metadata.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// The cast to unsigned char is needed: std::tolower is undefined for negative values, which the
// bytes of UTF-8 text become where char is signed.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The `im` section a channel name stands for; empty for a channel without one.
std::string section_of(const std::string& channel) {
    const std::string name = lower(channel);
    if (name == "feishu" || name == "lark") return "feishu";
    if (name == "dingtalk" || name == "dingding") return "dingtalk";
    if (name == "wecom" || name == "wechatwork" || name == "企业微信") return "wecom";
    if (name == "wechat") return "wechat";
    return {};
}

// The event callback of an agent run; it logs the start of a tool call and ignores other events. A
// missing or non-text toolName is logged as an empty name.
void log_tool_calls(const agent::Event& event) {
    if (agent::event_type(event) != agent::AGUIEventType::TOOL_CALL_START) return;
    std::string name;
    if (const auto it = event.find("toolName"); it != event.end() && it->is_string()) name = it->get<std::string>();
    worker_log()->info("[GatewayWorker] Tool call: {}", name);
}

// Shared by runs and by the storing of unanswered messages, so both carry the same channel and
// account.
Json run_metadata(const std::string& channel, const std::string& account_id) {
    return Json{{"channel", channel}, {"account_id", account_id}};
}

// Hands the gateway's own original_connection_id back to it along with the sender and the channel,
// as they came with the message.
ordered_json reply_metadata(const std::string& sender_id, const std::string& channel, const std::string& account_id,
                            const std::string& original, const std::string& chat_type) {
    return ordered_json{{"sender_id", sender_id},
                        {"channel", channel},
                        {"account_id", account_id},
                        {"original_connection_id", original},
                        {"chat_type", chat_type}};
}

// Guards the pointer g_worker and nothing inside the worker. It is released before a start or stop
// is awaited.
std::mutex g_worker_mutex;
std::shared_ptr<GatewayAgentWorker> g_worker;

}  // namespace

TextLimit channel_text_limit(const std::string& channel) {
    // Each platform's own limit of one text message, in what it counts: WeCom and DingTalk count the
    // bytes of the UTF-8 text, the others characters.
    using enum utils::TextUnit;
    struct Limit {
        const char* section;
        TextLimit limit;
    };
    // The unit matters: a common Chinese character takes 3 bytes in UTF-8, so WeCom's 2048 bytes
    // hold 682 of them (2046 bytes), while 4000 code points hold 4000.
    static constexpr Limit kLimits[] = {{"wechat", {4000, code_points}},
                                        {"wecom", {2048, utf8_bytes}},
                                        {"dingtalk", {20000, utf8_bytes}},
                                        {"feishu", {10000, code_points}}};
    const std::string section = section_of(channel);
    for (const auto& limit : kLimits)
        if (section == limit.section) return limit.limit;
    return {4000, code_points};
}

// An answer within the limit comes back as a single part, even when it is empty, so callers that
// look at the last part find one.
std::vector<std::string> answer_parts(const std::string& channel, const std::string& answer) {
    const auto [limit, unit] = channel_text_limit(channel);
    const std::size_t length = utils::text_length(answer, unit);
    if (length <= limit) return {answer};
    // Only what the parts can carry is split: the rest would be dropped anyway.
    const bool cut = length > limit * kMaxAnswerParts;
    // Both branches are views into `answer`, so the text is not copied before the split.
    const std::string_view carried =
        cut ? std::string_view(answer).substr(0, utils::grapheme_head(answer, limit * kMaxAnswerParts + 1, unit)) : answer;
    auto parts = weixin::chunk_text(carried, limit, true, unit);
    // The number of parts is tested apart from `cut`: parts that are not filled to the limit can
    // outnumber kMaxAnswerParts although the total length would fit.
    if (parts.size() > kMaxAnswerParts || cut) {
        parts.resize(std::min(parts.size(), kMaxAnswerParts));
        const std::size_t note = utils::text_length(kAnswerCutNote, unit);
        // The last part is shortened by the length of the note, so that text and note together
        // stay within the limit: on WeCom the text keeps at most 2048 bytes less those of the
        // note. answer_to_store recognises a cut answer by this ending.
        parts.back().resize(utils::grapheme_head(parts.back(), limit - note, unit));
        parts.back() += kAnswerCutNote;
    }
    return parts;
}

// One WebSocket with what belongs to it. It is held by shared_ptr, because the message loop, a
// write in progress and the acknowledgement timer may each outlast its place in conn_.
struct GatewayAgentWorker::Connection {
    explicit Connection(const asio::any_io_executor& ex) : ws(ex, net::WsTransportOptions{.tls = false, .no_delay = true}) {}
    net::WsClient ws;
    FifoAsyncLock write_lock;
    // Set before our side closes the socket, so that message_loop takes the read error that
    // follows as its end, without a warning or a reconnect.
    bool closing = false;
};

// One channel message from its arrival to its reply. The same object is seen by the waiting
// queues, the run and a release by the gateway, which is how `released` reaches a run already
// under way.
struct GatewayAgentWorker::Turn {
    GatewayMessage message;
    std::string sender_id;
    std::string content;
    std::string channel;
    std::string account_id;
    std::string original;  // metadata "original_connection_id"
    bool released = false;  // the gateway gave it back during its run
    std::string conversation;  // channel, account and chat: the unit that takes turns
    std::string sender_key;    // channel, account and sender: the unit of the cap
    std::uint64_t seq = 0;     // the order it came in
};

// The base class takes options.bridge before options is moved into options_, as bases are
// initialised ahead of members.
GatewayAgentWorker::GatewayAgentWorker(std::string gateway_url, std::string agent_id, GatewayAgentWorkerOptions options)
    : IMBridgeBase("gateway", options.bridge),
      gateway_url_(std::move(gateway_url)),
      agent_id_(std::move(agent_id)),
      options_(std::move(options)) {
    // send_answer looks a session up by channel and sender together, so one sender id on two
    // channels must not share a session.
    sessions_per_channel_ = true;
}

// The coroutines spawned on the worker hold a shared_ptr to it, so this does not run while one of
// them is unfinished.
GatewayAgentWorker::~GatewayAgentWorker() = default;

config::ConfigManager& GatewayAgentWorker::config() { return options_.config ? *options_.config : config::g_config; }

// The interface of the base class asks for these two; here messages come in through
// handle_channel_message and answers leave through send_answer.
asio::awaitable<void> GatewayAgentWorker::on_message(std::string, std::string, Json) { co_return; }
asio::awaitable<void> GatewayAgentWorker::send_reply(std::string, std::string, Json) { co_return; }

// running_ is set after the registration has succeeded. A failed first connection throws to the
// caller and leaves it false, so start() can be called again.
asio::awaitable<void> GatewayAgentWorker::start() {
    if (running_) co_return;
    worker_log()->info("[GatewayWorker] Starting, connecting to {}...", gateway_url_);
    co_await initialize();
    // A loop that was stopped is replaced, which lets the worker start again after a stop().
    if (!agent_loop_ || agent_loop_->stopped()) agent_loop_ = std::make_unique<RunLoop>("gateway-agent");
    co_await connect_and_register();
    running_ = true;
    worker_log()->info("[GatewayWorker] Started successfully");
    // Every enabled platform whose allow-list is empty lets anyone drive this worker's agent.
    try {
        const auto im = config().get("im");
        for (const char* platform : {"feishu", "dingtalk", "wecom", "wechat"}) {
            const auto section = im.is_object() && im.contains(platform) ? im[platform] : ordered_json();
            if (section.is_object() && section.value("enabled", false))
                warn_if_sender_allow_list_empty("GatewayWorker", platform, &config());
        }
    } catch (const std::exception& e) {
        worker_log()->warn("[GatewayWorker] Cannot read the IM settings: {}", e.what());
    }
}

asio::awaitable<void> GatewayAgentWorker::stop() {
    if (!running_) co_return;
    worker_log()->info("[GatewayWorker] Stopping...");
    // Cleared before the first await: it ends run_turns after its present turn, keeps a lost
    // connection from starting a reconnect and ends a reconnect already waiting.
    running_ = false;
    // Wakes a reconnect out of its delay at once instead of leaving it asleep for the rest of it.
    if (auto timer = std::exchange(retry_timer_, nullptr)) timer->cancel();
    // Nothing waits on the agent's loop from here: what it runs is cancelled, what waits is not run.
    co_await store_waiting();
    if (!unstored_.empty())
        worker_log()->error("[GatewayWorker] {} message(s) taken and not answered could not be stored as unanswered; "
                            "they are lost with this quit",
                            unstored_.size());
    if (agent_loop_ && !co_await agent_loop_->stop(options_.agent_stop_limit)) {
        worker_log()->warn("[GatewayWorker] The agent run did not end within {} ms of its cancel; it ends with the process",
                           options_.agent_stop_limit.count());
    }
    // Taken out of conn_ first, so an answer finished from now on finds no connection. The write
    // lock is awaited before closing, so frames already being written are not cut off by the
    // close.
    if (auto conn = std::exchange(conn_, nullptr)) {
        conn->closing = true;
        auto guard = co_await conn->write_lock.lock();
        boost::system::error_code ec;
        co_await conn->ws.close(std::chrono::seconds(2), ec);
        conn->ws.close_socket();
    }
    worker_log()->info("[GatewayWorker] Stopped");
}

// Stores the messages that will not be run as unanswered and returns how many were stored. Those
// left over from an earlier failure are tried again with them.
asio::awaitable<std::size_t> GatewayAgentWorker::store_waiting() {
    // Out of the waiting books first (none of them is run from here), kept here until stored.
    std::vector<std::shared_ptr<Turn>> left = std::exchange(unstored_, {});
    while (auto turn = next_turn()) left.push_back(std::move(turn));
    if (left.empty()) co_return 0;
    // next_turn rotates over the conversations, so arrival order has to be restored. With a1, a2
    // and b1 arriving as 1, 2 and 3, it hands out a1, b1, a2; sorting by seq gives a1, a2, b1
    // again.
    std::sort(left.begin(), left.end(), [](const auto& a, const auto& b) { return a->seq < b->seq; });
    std::vector<Unanswered> messages;
    messages.reserve(left.size());
    for (const auto& turn : left)
        messages.push_back({turn->sender_id, turn->content, std::optional<Json>(run_metadata(turn->channel, turn->account_id))});
    // Holds positions in `messages`, which are also positions in `left` since both have the same
    // order. If the call throws, all of them count as failed.
    std::vector<std::size_t> failed;
    try {
        failed = co_await store_unanswered_many(std::move(messages));
    } catch (const std::exception& e) {
        worker_log()->error("[GatewayWorker] Cannot store the {} message(s) not run: {}", left.size(), e.what());
        failed.resize(left.size());
        for (std::size_t i = 0; i < left.size(); ++i) failed[i] = i;
    }
    std::vector<bool> kept(left.size(), false);
    for (const auto i : failed)
        if (i < left.size()) kept[i] = true;
    std::size_t stored = 0;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (kept[i]) {
            // A message that could not be stored stays in in_hand_ and in its sender's count,
            // since it is still owed an answer or a record.
            unstored_.push_back(left[i]);
            continue;
        }
        ++stored;
        in_hand_.erase(left[i]->message.id.str());
        forget_sender(left[i]);
    }
    if (stored > 0) worker_log()->info("[GatewayWorker] {} message(s) not run: stored as unanswered", stored);
    if (!unstored_.empty())
        worker_log()->error("[GatewayWorker] {} message(s) not run could not be stored; kept to try again", unstored_.size());
    co_return stored;
}

// Takes the oldest message of the conversation at the front. With a1 and a2 waiting in one chat
// and b1 in another, the turns are a1, b1, a2, so a busy chat does not hold up the rest. A
// conversation is in rotation_ exactly once while it has messages waiting and not at all
// otherwise; its other users keep to that too.
std::shared_ptr<GatewayAgentWorker::Turn> GatewayAgentWorker::next_turn() {
    while (!rotation_.empty()) {
        const std::string key = std::move(rotation_.front());
        rotation_.pop_front();
        const auto it = conversations_.find(key);
        // A key without waiting messages is dropped, and the search goes on with the next one.
        if (it == conversations_.end() || it->second.empty()) {
            if (it != conversations_.end()) conversations_.erase(it);
            continue;
        }
        auto turn = std::move(it->second.front());
        it->second.pop_front();
        // The conversation goes to the back of the round with what it still has waiting.
        if (it->second.empty()) conversations_.erase(it);
        else rotation_.push_back(key);
        --waiting_count_;
        return turn;
    }
    return nullptr;
}

// The counterpart of the increment in handle_channel_message, due once for a message that was
// queued. An entry that reaches zero is removed, so the map does not grow with the number of
// senders ever seen.
void GatewayAgentWorker::forget_sender(const std::shared_ptr<Turn>& turn) {
    const auto it = per_sender_.find(turn->sender_key);
    if (it == per_sender_.end()) return;
    if (--it->second == 0) per_sender_.erase(it);
}

asio::awaitable<void> GatewayAgentWorker::release_message(std::string message_id) {
    // The run of a message given back is cancelled, begun or not: its sender has been told, and those
    // behind it wait.
    if (running_turn_ && running_turn_->message.id.str() == message_id) {
        worker_log()->warn("[GatewayWorker] Message {} of {} taken back by the gateway during its run; the run is cancelled",
                           message_id, running_turn_->sender_id);
        // Marked before the cancel, so run_turns finds the mark when the run returns and sends
        // nothing. The rest of the clean-up, in_hand_ and the sender's count, is left to
        // run_turns.
        running_turn_->released = true;
        if (agent_loop_) agent_loop_->cancel_running();
        co_return;
    }
    std::shared_ptr<Turn> turn;
    for (auto entry = conversations_.begin(); entry != conversations_.end(); ++entry) {
        auto& queue = entry->second;
        const auto it = std::find_if(queue.begin(), queue.end(),
                                     [&](const std::shared_ptr<Turn>& t) { return t->message.id.str() == message_id; });
        if (it == queue.end()) continue;
        turn = *it;
        queue.erase(it);
        --waiting_count_;
        if (queue.empty()) {
            // Out of the round too: a new message of the conversation joins it at the back.
            std::erase(rotation_, entry->first);
            // Comes after the erase from rotation_, which still needs the key in `entry`. Both
            // `entry` and `queue` are invalid from here, which is why the loop is left at once.
            conversations_.erase(entry);
        }
        break;
    }
    // Neither running nor waiting: the message may have been answered in the meantime, and there
    // is nothing to undo.
    if (!turn) co_return;
    turn->released = true;
    // Forgotten here, so the gateway can hand the same id over again later and have it taken as a
    // new message.
    in_hand_.erase(message_id);
    worker_log()->warn("[GatewayWorker] Message {} of {} taken back by the gateway before its run; stored as unanswered",
                       message_id, turn->sender_id);
    try {
        std::optional<Json> meta = run_metadata(turn->channel, turn->account_id);
        co_await store_unanswered(turn->sender_id, turn->content, std::move(meta));
        // The sender's count falls once the message is stored. After a failure it stays counted
        // until store_waiting succeeds with it.
        forget_sender(turn);
    } catch (const std::exception& e) {
        // Kept: the stop tries it again with the rest.
        worker_log()->error("[GatewayWorker] Cannot store the message of {}: {}", turn->sender_id, e.what());
        unstored_.push_back(turn);
    }
}

// Opens a connection, says who it is and waits for the acknowledgement. conn_ is set after that,
// so no answer is written to a connection the gateway has not accepted. Any failure closes the
// socket and is thrown on to start() or reconnect().
asio::awaitable<void> GatewayAgentWorker::connect_and_register() {
    const auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<Connection>(ex);
    try {
        const WsUrl url = parse_ws_url(gateway_url_);
        // Failures name the address and say what went wrong, without the library's source location.
        const auto failed = [&](const char* step, const boost::system::error_code& ec) {
            return std::runtime_error(std::string(step) + " the gateway at " + url.host + ":" + url.port + ": " + ec.message());
        };
        boost::system::error_code ec;
        co_await conn->ws.resolve(url.host, url.port, ec);
        if (ec) throw failed("cannot resolve", ec);
        co_await conn->ws.connect(options_.connect_timeout, ec);
        if (ec) throw failed("cannot connect to", ec);
        net::WsHandshakeOptions handshake;
        handshake.handshake_timeout = options_.connect_timeout;
        co_await conn->ws.handshake(url.host + ":" + url.port, url.target, std::move(handshake), ec);
        if (ec) throw failed("no WebSocket handshake with", ec);

        GatewayMessage hello;
        hello.type = MessageType::CONNECT;
        hello.source = agent_id_;
        hello.source_type = std::string("agent");
        hello.metadata = ordered_json{{"capabilities", {"chat", "skill_execution"}}};
        // Asked for at each connection, so a reconnect uses the token valid by then. An empty
        // token is left out of the greeting altogether.
        if (options_.token_source) options_.auth_token = options_.token_source();
        if (!options_.auth_token.empty()) hello.metadata["auth_token"] = options_.auth_token;
        co_await conn->ws.write(hello.to_json(), ec);
        if (ec) throw boost::system::system_error(ec);

        // The acknowledgement must come within the limit: the timer drops the connection otherwise. The
        // timer's handler may run after the read has completed (both ready in one turn), when this frame
        // is gone and the connection registered: it shares its flags and touches nothing once answered.
        struct AckWait {
            bool answered = false;
            bool timed_out = false;
        };
        auto wait = std::make_shared<AckWait>();
        asio::steady_timer limit(ex, options_.ack_timeout);
        limit.async_wait([wait, conn](boost::system::error_code ec) {
            if (ec || wait->answered) return;
            wait->timed_out = true;
            conn->ws.close_socket();
        });
        const std::string reply = co_await conn->ws.read(ec);
        wait->answered = true;
        limit.cancel();
        // Tested before the read's own error: the timer closes the socket, so the read fails as
        // well, and its message would hide the real cause.
        if (wait->timed_out) throw std::runtime_error("Timed out waiting for the gateway's acknowledgement");
        // The gateway's own reason is the most useful text here; without one the numeric close
        // code stands in.
        if (net::WsClient::closed_by_peer(ec)) {
            const std::string reason = conn->ws.peer_close_reason();
            throw std::runtime_error("Gateway closed the connection: " +
                                     (reason.empty() ? std::to_string(conn->ws.peer_close_code()) : reason));
        }
        if (ec) throw boost::system::system_error(ec);
        const auto ack = GatewayMessage::from_json(reply);
        if (ack.type != MessageType::CONNECT_ACK) {
            throw std::runtime_error("Gateway did not acknowledge connection: " + std::string(to_string(ack.type)));
        }
        worker_log()->info("[GatewayWorker] Connected to Gateway as {}", agent_id_);
    } catch (const std::exception& e) {
        worker_log()->error("[GatewayWorker] Failed to connect to Gateway: {}", e.what());
        conn->ws.close_socket();
        throw;
    }
    // Set before the loop is spawned, because message_loop compares conn_ with its own connection
    // to decide whether a loss calls for a reconnect.
    conn_ = conn;
    asio::co_spawn(ex, [self = shared_from_this(), conn]() { return self->message_loop(conn); }, asio::detached);
}

// Tries until connected or stopped, one instance at a time. The wait doubles after a failure up to
// the longest: a first wait of 1 s and a longest of 5 s would give 1, 2, 4, 5, 5 s.
asio::awaitable<void> GatewayAgentWorker::reconnect() {
    if (reconnecting_) co_return;
    reconnecting_ = true;
    const auto ex = co_await asio::this_coro::executor;
    auto delay = options_.reconnect_first;
    while (running_ && !conn_) {
        worker_log()->info("[GatewayWorker] Reconnecting to {} in {} ms", gateway_url_, delay.count());
        // Shared with retry_timer_, so stop() can cancel it while this coroutine waits on it.
        auto timer = std::make_shared<asio::steady_timer>(ex, delay);
        retry_timer_ = timer;
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // stop() may have emptied retry_timer_ already; it is cleared here just when it still
        // holds this timer.
        if (retry_timer_ == timer) retry_timer_.reset();
        // Expiry and cancellation both lead here, and the error code is not looked at: running_
        // tells the two apart.
        if (!running_) break;
        try {
            co_await connect_and_register();
            if (!running_) {
                // Stopped while connecting: the new connection goes at once.
                if (auto conn = std::exchange(conn_, nullptr)) {
                    conn->closing = true;
                    conn->ws.close_socket();
                }
                break;
            }
            worker_log()->info("[GatewayWorker] Reconnected to Gateway as {}", agent_id_);
        } catch (const std::exception&) {
            // connect_and_register has logged why.
            delay = std::min(delay * 2, options_.reconnect_longest);
        }
    }
    reconnecting_ = false;
}

asio::awaitable<void> GatewayAgentWorker::write_frame(std::shared_ptr<Connection> conn, std::string text) {
    std::vector<std::string> frames;
    frames.push_back(std::move(text));
    co_await write_frames(std::move(conn), std::move(frames));
}

// The lock also keeps frames of different senders, such as a pong and an answer, from being
// written at the same time. A failed write throws and leaves the remaining frames unsent; a later
// delivery starts again from the first.
asio::awaitable<void> GatewayAgentWorker::write_frames(std::shared_ptr<Connection> conn, std::vector<std::string> frames) {
    // One turn of the lock for all of them: the parts of an answer go out together.
    auto guard = co_await conn->write_lock.lock();
    for (auto& text : frames) {
        boost::system::error_code ec;
        co_await conn->ws.write(std::move(text), ec);
        if (ec) throw boost::system::system_error(ec);
    }
}

// Runs once per connection and ends at its first read error. Messages are handled in coroutines of
// their own, so pings and releases are still read while the agent works.
asio::awaitable<void> GatewayAgentWorker::message_loop(std::shared_ptr<Connection> conn) {
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
        boost::system::error_code ec;
        std::string text = co_await conn->ws.read(ec);
        if (ec) {
            if (conn->closing) break;  // our own stop
            if (net::WsClient::closed_by_peer(ec) || ec == asio::error::eof) {
                worker_log()->warn("[GatewayWorker] Gateway connection closed");
            } else {
                worker_log()->error("[GatewayWorker] Message loop error: {}", ec.message());
            }
            // The loop of a connection that has been replaced or given up must not touch conn_ or
            // start a second reconnect.
            if (conn_ == conn) {
                conn_.reset();
                if (running_) asio::co_spawn(ex, [self = shared_from_this()]() { return self->reconnect(); }, asio::detached);
            }
            break;
        }
        // A frame that cannot be parsed or handled is logged, and reading goes on with the next
        // one.
        try {
            const auto message = GatewayMessage::from_json(text);
            if (message.type == MessageType::CHANNEL_MESSAGE) {
                // The gateway hands a message back after a lost connection: it is answered once.
                const std::string id = message.id.str();
                if (in_hand_.count(id)) {
                    worker_log()->info("[GatewayWorker] Message {} is being answered already", id);
                } else if (const auto* kept = answered(id)) {
                    worker_log()->info("[GatewayWorker] Message {} was answered already; sending the answer again", id);
                    // The frames are copied into the coroutine, since the entry in answers_ may be
                    // dropped before they are written. The message is not run again.
                    asio::co_spawn(ex,
                                   [self = shared_from_this(), frames = *kept, sender = message.sender_id.str()]() mutable {
                                       return self->deliver(std::move(frames), std::move(sender));
                                   },
                                   [](std::exception_ptr, bool) {});
                } else {
                    // Entered before the handler is spawned, so a second copy of the message read
                    // before the handler begins is recognised.
                    in_hand_.insert(id);
                    asio::co_spawn(ex,
                                   [self = shared_from_this(), text = std::move(text)]() mutable {
                                       return self->handle_channel_message(std::move(text));
                                   },
                                   asio::detached);
                }
            } else if (message.type == MessageType::EVENT && metadata_text(message.metadata, "event") == kReleasedEvent) {
                asio::co_spawn(ex,
                               [self = shared_from_this(), id = message.correlation_id.str()]() mutable {
                                   return self->release_message(std::move(id));
                               },
                               asio::detached);
            } else if (message.type == MessageType::PING) {
                GatewayMessage pong;
                pong.type = MessageType::PONG;
                pong.source = agent_id_;
                pong.correlation_id = message.id;
                co_await write_frame(conn, pong.to_json());
            }
        } catch (const std::exception& e) {
            worker_log()->error("[GatewayWorker] Error processing message: {}", e.what());
        }
    }
}

// Gives the text to keep as the answer: the whole answer if it was sent whole, otherwise the sent
// parts joined by line breaks, so the record shows what the sender received. A cut answer in parts
// p1 and p2 becomes p1, a line break, then p2 with the note at its end.
std::string GatewayAgentWorker::answer_to_store(const std::string& answer, const std::optional<Json>& metadata) const {
    std::string channel;
    if (metadata && metadata->is_object()) {
        const auto it = metadata->find("channel");
        if (it != metadata->end() && it->is_string()) channel = it->get<std::string>();
    }
    const auto parts = answer_parts(channel, answer);
    const std::string_view note = kAnswerCutNote;
    const std::string& last = parts.back();
    if (last.size() < note.size() || last.compare(last.size() - note.size(), note.size(), note) != 0) return answer;
    std::string stored;
    for (const auto& part : parts) stored += (stored.empty() ? "" : "\n") + part;
    return stored;
}

// The pointer leads into answers_ and holds until that entry is dropped, so it must be copied
// before an await. A plain search will do, as at most kAnswersKept entries are held between sends.
const std::vector<std::string>* GatewayAgentWorker::answered(const std::string& message_id) const {
    for (const auto& [id, frames] : answers_)
        if (id == message_id) return &frames;
    return nullptr;
}

asio::awaitable<bool> GatewayAgentWorker::deliver(std::vector<std::string> frames, std::string sender_id) {
    // A pointer of its own keeps the connection alive during the write, even if conn_ is reset or
    // replaced meanwhile.
    auto conn = conn_;
    std::string failure = "no connection to the gateway";
    if (conn) {
        try {
            co_await write_frames(conn, std::move(frames));
            worker_log()->info("[GatewayWorker] Sent response to {}", sender_id);
            co_return true;
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    // Kept: the gateway hands the message back once the connection returns, and the answer goes then.
    worker_log()->warn("[GatewayWorker] Answer to {} not sent yet: {}", sender_id, failure);
    co_return false;
}

asio::awaitable<void> GatewayAgentWorker::handle_channel_message(std::string frame) {
    auto turn = std::make_shared<Turn>();
    // Leaves the messages in hand unless the message waits for its run.
    struct Release {
        GatewayAgentWorker& worker;
        std::string id;
        bool kept = false;
        ~Release() {
            if (!kept) worker.in_hand_.erase(id);
        }
    } release{*this, {}};
    // Every message taken ends in a reply: an answer, or a notice of why there is none.
    std::string notice;
    try {
        turn->message = GatewayMessage::from_json(frame);
        const auto& message = turn->message;
        release.id = message.id.str();
        turn->sender_id = text_or(message.sender_id);
        if (turn->sender_id.empty()) turn->sender_id = metadata_text(message.metadata, "sender_id");
        turn->content = text_or(message.content);
        turn->channel = std::string(to_string(message.channel_type));
        turn->account_id = text_or(message.channel_account);
        if (turn->account_id.empty()) turn->account_id = metadata_text(message.metadata, "account_id");
        turn->original = metadata_text(message.metadata, "original_connection_id");
        std::string chat = text_or(message.chat_id);
        // Without a chat id the sender stands for the chat, so such messages of one sender take
        // turns in one conversation.
        if (chat.empty()) chat = turn->sender_id;
        // The line breaks keep neighbouring fields apart: "ab" with "c" and "a" with "bc" would
        // otherwise give the same key.
        turn->conversation = turn->channel + '\n' + turn->account_id + '\n' + chat;
        turn->sender_key = turn->channel + '\n' + turn->account_id + '\n' + turn->sender_id;
        turn->seq = ++next_seq_;

        worker_log()->info("[GatewayWorker] Received message from {}/{}: {}...", turn->channel, turn->sender_id,
                           utils::cp_truncate(turn->content, 50, ""));
        // The allow-list is read from the configuration the channel check loads.
        const bool enabled = _is_channel_enabled(turn->channel);
        if (!_is_sender_allowed(turn->channel, turn->sender_id)) {
            // A stranger hears only the refusal, nothing about the channel or what the bot takes.
            worker_log()->warn("[GatewayWorker] Sender {} of {} is not allowed, refusing", turn->sender_id, turn->channel);
            notice = kNoPermissionReply;
        } else if (!enabled) {
            worker_log()->warn("[GatewayWorker] Channel {} is disabled, skipping", turn->channel);
            notice = kChannelDisabledReply;
        } else if (turn->sender_id.empty() || turn->content.empty()) {
            worker_log()->warn("[GatewayWorker] Empty sender_id or content, skipping");
            notice = kUnsupportedMessageReply;
        } else if (const auto held = per_sender_.find(turn->sender_key);
                   held != per_sender_.end() && held->second >= kMaxWaitingPerSender) {
            worker_log()->warn("[GatewayWorker] Sender {} of {} has {} messages in hand already; refusing this one",
                               turn->sender_id, turn->channel, held->second);
            notice = kTooManyWaitingReply;
        }
    } catch (const std::exception& e) {
        worker_log()->error("[GatewayWorker] Error handling channel message: {}", e.what());
        notice = kHandlingFailedReply;
    }
    // The notice is sent here and not in the catch above, because C++ does not allow co_await
    // inside an exception handler.
    if (!notice.empty()) {
        try {
            co_await send_answer(turn, std::move(notice));
        } catch (const std::exception& e) {
            worker_log()->error("[GatewayWorker] Cannot tell {} why the message was not run: {}", turn->sender_id, e.what());
        }
        co_return;
    }
    // From here the id stays in in_hand_ until the run, a release or the storing removes it. There
    // is no await before the message is queued, so other coroutines of this loop see the books
    // either before or after the whole change.
    release.kept = true;
    ++per_sender_[turn->sender_key];
    auto& queue = conversations_[turn->conversation];
    // Tested before the push: a conversation that already has messages waiting is in the rotation
    // and must not get a second place.
    if (queue.empty()) rotation_.push_back(turn->conversation);
    queue.push_back(std::move(turn));
    ++waiting_count_;
    // The first handler to find no runner becomes it and serves all conversations; handlers that
    // come later just queue their message and return.
    if (!std::exchange(turns_running_, true)) co_await run_turns();
}

asio::awaitable<void> GatewayAgentWorker::run_turns() {
    // Keeps the worker alive for as long as turns are being run, whoever else lets go of it.
    auto self = shared_from_this();
    while (running_) {
        auto turn = next_turn();
        if (!turn) break;
        // Carries the failure out of the catch block, where the reply could not be awaited.
        bool failed = false;
        try {
            std::function<asio::awaitable<std::string>()> run = [self, turn]() {
                // The user row carries the gateway's id of the message: an answer that does not reach
                // its sender marks that row, not a copy of it.
                Json meta = run_metadata(turn->channel, turn->account_id);
                meta["message_id"] = turn->message.id.str();
                return self->process_with_agent(turn->sender_id, turn->content, log_tool_calls, std::move(meta));
            };
            // The turn has left the queues by now, so this is how release_message can still find
            // it.
            running_turn_ = turn;
            auto answer = co_await agent_loop_->run(std::move(run));
            // Reset before the answer is sent: a release that arrives during the sending must not
            // cancel a run that has ended.
            running_turn_.reset();
            // None: the worker stopped meanwhile, and the gateway tells the sender. A message given back
            // has been told already.
            if (answer && !turn->released) {
                // Named first: g++ 12 may destroy a temporary in a co_await operand twice.
                std::string reply = answer->empty() ? std::string(kEmptyAnswerReply) : std::move(*answer);
                co_await send_answer(turn, std::move(reply));
            }
        } catch (const std::exception& e) {
            running_turn_.reset();
            if (!turn->released) worker_log()->error("[GatewayWorker] Error handling channel message: {}", e.what());
            failed = true;
        }
        if (failed && running_ && !turn->released) {
            try {
                std::string reply = kHandlingFailedReply;
                co_await send_answer(turn, std::move(reply));
            } catch (const std::exception& e) {
                worker_log()->error("[GatewayWorker] Cannot tell {} that the run failed: {}", turn->sender_id, e.what());
            }
        }
        // Done after the reply. A copy that arrives earlier is found in in_hand_; one that arrives
        // later finds the answer in answers_, if one was sent.
        in_hand_.erase(turn->message.id.str());
        forget_sender(turn);
    }
    // There is no await between finding the queues empty and this line, so a message cannot be
    // queued in between and left without a runner.
    turns_running_ = false;
}

// Used for answers and for notices alike. The frames are built in full and remembered before the
// first is written, so a lost connection costs the sender a delay and not the answer.
asio::awaitable<void> GatewayAgentWorker::send_answer(std::shared_ptr<Turn> turn, std::string answer) {
    const auto& message = turn->message;
    const std::string& sender_id = turn->sender_id;
    GatewayMessage reply;
    reply.type = MessageType::AGENT_RESPONSE;
    reply.source = agent_id_;
    reply.target = message.source;
    const auto cached = dump_session_mapping();
    // The key is made of the bridge, the channel and the sender. Without an entry, as for a sender
    // refused before any run, the session id stays empty.
    const auto it = cached.find("gateway:" + turn->channel + ":" + sender_id);
    reply.session_id = it != cached.end() ? it->second : std::string();
    reply.channel_type = message.channel_type;
    reply.channel_account = message.channel_account;
    reply.chat_id = message.chat_id;
    reply.correlation_id = message.id;
    reply.metadata = reply_metadata(sender_id, turn->channel, turn->account_id, turn->original,
                                    metadata_text(message.metadata, "chat_type"));
    const auto parts = answer_parts(turn->channel, answer);
    if (parts.size() > 1)
        worker_log()->info("[GatewayWorker] Answer to {} of {} characters goes in {} parts", sender_id,
                           utils::cp_length(answer), parts.size());
    std::vector<std::string> frames;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Each part has an id of its own, while the correlation_id names the same incoming message
        // in all of them.
        reply.id = new_message_id();
        reply.content = parts[i];
        if (parts.size() > 1) {
            // Counted from 1: three parts are marked 1, 2 and 3, each with `parts` 3. A single
            // part carries neither key.
            reply.metadata["part"] = i + 1;
            reply.metadata["parts"] = parts.size();
        }
        frames.push_back(reply.to_json());
    }
    // Recorded before the delivery, which may fail: message_loop then sends these frames when the
    // gateway hands the message over again. The oldest entries go once there are more than
    // kAnswersKept.
    answers_.emplace_back(message.id.str(), frames);
    while (answers_.size() > kAnswersKept) answers_.pop_front();
    co_await deliver(std::move(frames), sender_id);
}

// Loads the configuration for each message, so a changed setting takes effect without a restart.
// If it cannot be read, the channel counts as enabled.
bool GatewayAgentWorker::_is_channel_enabled(const std::string& channel) {
    try {
        auto& cfg = config();
        cfg.load();
        const auto gateway = cfg.get("gateway");
        // A missing gateway section means disabled, while a section without the flag means
        // enabled.
        const bool enabled = gateway.is_object() && gateway.value("enabled", true);
        worker_log()->debug("[GatewayWorker] Channel {} check: gateway_enabled={}", channel, enabled);
        if (!enabled) return false;
        const auto im = cfg.get("im");
        if (!im.is_object()) return true;
        const std::string section = section_of(channel);
        if (section.empty()) return true;
        const auto it = im.find(section);
        if (it == im.end() || !it->is_object()) return true;
        const auto flag = it->find("enabled");
        // Nothing but a boolean false turns the channel off; a missing flag or the text "false"
        // leaves it on.
        return flag == it->end() || !flag->is_boolean() || flag->get<bool>();
    } catch (const std::exception& e) {
        worker_log()->error("[GatewayWorker] Error checking channel status: {}", e.what());
        return true;
    }
}

// A channel without a section, and a list that is missing, empty or no array, let every sender
// through.
bool GatewayAgentWorker::_is_sender_allowed(const std::string& channel, const std::string& sender_id) {
    const std::string section = section_of(channel);
    if (section.empty()) return true;
    // Read from the configuration the channel check has just loaded.
    const auto list = config().get("im." + section + ".allowed_senders");
    if (!list.is_array() || list.empty()) return true;
    // Compared exactly and as text: a list entry written as the number 123 does not match the
    // sender "123".
    return std::any_of(list.begin(), list.end(),
                       [&](const ordered_json& item) { return item.is_string() && item.get<std::string>() == sender_id; });
}

// ---- process-wide worker --------------------------------------------------------------------------

std::shared_ptr<GatewayAgentWorker> get_gateway_worker() {
    std::lock_guard lock(g_worker_mutex);
    return g_worker;
}

asio::awaitable<std::shared_ptr<GatewayAgentWorker>> start_gateway_worker(std::string gateway_url, std::string agent_id,
                                                                          GatewayAgentWorkerOptions options) {
    std::shared_ptr<GatewayAgentWorker> worker;
    {
        std::lock_guard lock(g_worker_mutex);
        // A worker already present is returned as it is, perhaps still starting, and the arguments
        // of this call are not used.
        if (g_worker) co_return g_worker;
        g_worker = std::make_shared<GatewayAgentWorker>(std::move(gateway_url), std::move(agent_id), std::move(options));
        worker = g_worker;
    }
    co_await worker->start();
    co_return worker;
}

asio::awaitable<void> stop_gateway_worker() {
    std::shared_ptr<GatewayAgentWorker> worker;
    {
        std::lock_guard lock(g_worker_mutex);
        // Taken out before the stop is awaited, so get_gateway_worker() returns none from here on
        // and a new start makes a new worker.
        worker = std::exchange(g_worker, nullptr);
    }
    if (worker) co_await worker->stop();
}

}  // namespace tovalin::im
