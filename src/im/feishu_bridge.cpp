// The Feishu bridge and the process-wide bridge.

#include "im/feishu_bridge.h"

#include <algorithm>
#include <future>
#include <iostream>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "im/bridge_support.h"
#include "im/messaging.h"
#include "middleware/config/config_manager.h"
#include "middleware/im/gateway_starter.h"
#include "middleware/im/off_loop.h"
#include "utils/file_io.h"
#include "utils/text.h"

namespace tovalin::im {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The owner name this bridge gives with its connection claim; run_receiver logs the name of the
// other holder when there already is one for the same app_id.
constexpr const char* kClaimOwner = "/feishu bridge";

}  // namespace

// The base class is initialised before the members, so options.base is read before options is
// moved into options_.
FeishuBridge::FeishuBridge(FeishuBridgeOptions options)
    : IMBridgeBase("feishu", options.base), options_(std::move(options)) {}

// A bridge already stopped has handed over both its receiver and its thread, so nothing is done a
// second time here. Errors are swallowed because an exception leaving a destructor ends the
// process, as would destroying a thread that is still joinable.
FeishuBridge::~FeishuBridge() {
    try {
        if (receiver_ || thread_.joinable()) stop_now();
    } catch (...) {
    }
}

fs::path FeishuBridge::sessions_file() const { return bridge_sessions_file(options_.workspace_dir, kSessionsFile); }

bool FeishuBridge::sender_allowed(const std::string& sender_id) const { return sender_in_allow_list("feishu", sender_id); }

void FeishuBridge::load_sessions() { load_bridge_sessions(*this, sessions_file(), *logger_); }

void FeishuBridge::save_sessions() { save_bridge_sessions(*this, sessions_file(), *logger_); }

// The callback holds a bare `this`, so the bridge has to outlive the receiver's run. For a
// background start, stop_now() sees to that by joining the thread, unless it is called on that
// very thread.
std::shared_ptr<platform::FeishuReceiver> FeishuBridge::make_receiver() {
    platform::IncomingCallback callback;
    callback.async = [this](platform::IMIncomingMessage message) { return _on_raw_message(std::move(message)); };
    auto receiver = std::make_shared<platform::FeishuReceiver>(callback, std::nullopt, std::nullopt, options_.receiver);
    warn_if_sender_allow_list_empty("feishu", "feishu");
    return receiver;
}

// The check of stopping_ and the storing of the receiver share one hold of mutex_. A stop
// therefore comes either before, and this returns without connecting, or after, and finds a
// receiver to stop.
void FeishuBridge::run_receiver(const std::shared_ptr<platform::FeishuReceiver>& receiver) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            logger_->info("[feishu] Bridge stopped before its connection started");
            return;
        }
        receiver_ = receiver;
        claim_ = std::make_unique<platform::FeishuConnectionClaim>(receiver->app_id(), kClaimOwner);
        if (!claim_->other_owner().empty()) {
            logger_->warn(
                "[feishu] Another Feishu long connection for app_id={} is already running ({}): the platform hands "
                "each message to one of them only, so messages will be split between the two",
                receiver->app_id(), claim_->other_owner());
        }
        // Raised before mutex_ is released: a stop that takes the receiver out must also see that
        // its start is still under way.
        receiver_starting_ = true;
        receiver_thread_ = std::this_thread::get_id();
        // Set before the receiver starts, since _on_raw_message drops whatever arrives while
        // running_ is false.
        running_ = true;
    }
    // Lowers the flag however start() ends, by return or by exception. If it stayed up, stop_now()
    // would repeat its stop until the time limit.
    struct Started {
        std::atomic<bool>& flag;
        ~Started() { flag = false; }
    } started{receiver_starting_};
    receiver->start();
}

// run_receiver is a plain blocking call, not an awaited one, so the thread that resumes this
// coroutine is taken up until the connection ends.
asio::awaitable<void> FeishuBridge::start() {
    co_await initialize();
    load_sessions();
    logger_->info("[feishu] Starting bridge...");
    run_receiver(make_receiver());
    running_ = false;
}

void FeishuBridge::start_in_background() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable() || stopping_) return;
    // A std::thread cannot be joined with a time limit; this promise gives stop_now() something it
    // can wait on for a bounded time.
    std::promise<void> finished;
    thread_finished_ = finished.get_future();
    thread_ = std::thread([this, finished = std::move(finished)]() mutable {
        // Declared first and so destroyed last: the promise is fulfilled on each way out, the
        // early return after a failed start included.
        struct Done {
            std::promise<void>& p;
            ~Done() { p.set_value(); }
        } done_guard{finished};
        std::shared_ptr<platform::FeishuReceiver> receiver;
        try {
            load_sessions();
            // A loop used just for initialising: run() returns when initialize() has ended, and
            // done.get() then rethrows its error into the catch below.
            asio::io_context init_loop;
            auto done = asio::co_spawn(init_loop, initialize(), asio::use_future);
            init_loop.run();
            done.get();
            logger_->info("[feishu] Background bridge starting...");
            receiver = make_receiver();
        } catch (const std::exception& e) {
            std::cerr << "[feishu] Bridge failed to start: " << e.what() << std::endl;
            return;
        }
        try {
            run_receiver(receiver);
        } catch (const std::exception& e) {
            logger_->error("[feishu] Bridge error: {}", e.what());
        }
        running_ = false;
    });
    logger_->info("[feishu] Bridge started in background");
}

// The members are moved out under mutex_, but the waiting is done without it. run_receiver and
// on_message take the same mutex, so holding it during the join could block the very thread being
// waited for. A repeated call finds nothing to move and just saves the sessions again.
void FeishuBridge::stop_now() {
    running_ = false;
    save_sessions();
    std::shared_ptr<platform::FeishuReceiver> receiver;
    std::thread thread;
    std::future<void> finished;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        receiver = std::move(receiver_);
        thread = std::move(thread_);
        finished = std::move(thread_finished_);
    }
    const auto& limits = options_.receiver;
    if (receiver) {
        // The start may be between storing its receiver and running it, where a stop finds no run to end:
        // it is repeated until the run has seen it or the start has returned.
        const auto give_up = std::chrono::steady_clock::now() + limits.disconnect_timeout;
        for (;;) {
            // Read before stop(): afterwards a false could mean either a run just ended or one not
            // yet begun, and just the second calls for another try.
            const bool was_running = receiver->is_running();
            receiver->stop();
            if (was_running || !receiver_starting_ || std::chrono::steady_clock::now() >= give_up) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (thread.joinable()) {
        // A thread cannot join itself. This is the case of a stop made from within a message's
        // handling on the bridge thread.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            // Bounded by the receiver's own limits: the connection's close, the answer's grace, the end.
            const auto limit = limits.disconnect_timeout + limits.callback_grace + limits.thread_end_timeout;
            if (finished.valid() && finished.wait_for(limit) != std::future_status::ready) {
                logger_->warn("[feishu] The bridge thread did not end within {} ms of the stop", limit.count());
            }
            thread.join();
        }
    }
    // Given up after the thread has been joined, so the app_id stays claimed for as long as the
    // connection can be open.
    std::unique_ptr<platform::FeishuConnectionClaim> claim;
    {
        std::lock_guard lock(mutex_);
        claim = std::move(claim_);
    }
    claim.reset();
    logger_->info("[feishu] Bridge stopped");
}

asio::awaitable<void> FeishuBridge::stop() {
    // From the bridge's own loop (a message's handling) there is no thread to wait for: the stop takes
    // effect once the handler returns.
    if (std::this_thread::get_id() == receiver_thread_.load()) {
        stop_now();
        co_return;
    }
    // Elsewhere the wait for the bridge thread (the connection's close and the answer's grace) happens
    // on a thread of its own: the caller's loop may be the one that runs the agent or the window's
    // commands.
    co_await run_off_loop([this] { stop_now(); });
}

// Errors end here, so one message that fails does not reach the receiver's loop as an exception.
asio::awaitable<void> FeishuBridge::_on_raw_message(platform::IMIncomingMessage message) {
    if (!running_) co_return;
    Json named = Json::object();
    named["chat_id"] = message.text("chat_id");
    named["message_id"] = message.text("id");
    std::string sender_id = message.text("sender_id");
    std::string content = message.text("content");
    try {
        co_await on_message(std::move(sender_id), std::move(content), std::move(named));
    } catch (const std::exception& e) {
        logger_->error("[feishu] Error handling message: {}", e.what());
    }
}

asio::awaitable<void> FeishuBridge::on_message(std::string sender_id, std::string content, Json named_values) {
    if (blank_text(content)) co_return;
    const std::string chat_id = named_values.is_object() ? named_values.value("chat_id", std::string{}) : std::string{};
    const std::string message_id =
        named_values.is_object() ? named_values.value("message_id", std::string{}) : std::string{};
    logger_->info("[feishu] Message from {}: {}...", sender_id, utils::cp_cut(content, 50));
    // One message at a time, run and answer, so answers leave in the order the messages came.
    auto turn = co_await handling_lock_.lock();
    // Copied out so that mutex_ is not held across the awaits that follow. The value is read after
    // the turn is gained, because the wait for it may have been long.
    bool stopped;
    {
        std::lock_guard lock(mutex_);
        stopped = stopping_;
    }
    if (stopped) {
        // Stopped while this message waited: the answer in hand finishes within the stop's grace, the
        // waiting ones are dropped.
        logger_->info("[feishu] Bridge stopped; dropping the message from {}", sender_id);
        co_return;
    }

    std::string answer;
    // Checked inside the turn, so a refusal keeps its place among the answers too.
    if (!sender_allowed(sender_id)) {
        logger_->warn("[feishu] Sender {} is not allowed, refusing", sender_id);
        answer = kNoPermissionReply;
    } else {
        Json metadata = Json::object();
        metadata["chat_id"] = chat_id;
        metadata["message_id"] = message_id;
        metadata["source"] = "feishu";
        answer = co_await process_with_agent(sender_id, content, run_event_logger(), std::move(metadata));
    }
    // An empty answer is not sent, and the sender gets no message at all.
    if (answer.empty()) co_return;
    Json reply_values = Json::object();
    reply_values["chat_id"] = chat_id;
    co_await send_reply(sender_id, answer, std::move(reply_values));
}

// The named values are ignored: the reply is addressed by the sender's open_id, so the chat_id
// that on_message passes plays no part. A failed send is logged and not thrown.
asio::awaitable<void> FeishuBridge::send_reply(std::string sender_id, std::string content, Json) {
    try {
        co_await send_text_message(sender_id, std::move(content), "open_id", "feishu");
        logger_->info("[feishu] Reply sent to {}", sender_id);
    } catch (const std::exception& e) {
        logger_->error("[feishu] Failed to send reply: {}", e.what());
    }
}

// ---- process-wide bridge ------------------------------------------------------------------------------

namespace {
// A function-local static is made on first use, and the language guarantees that concurrent first
// calls make one object.
ProcessBridge<FeishuBridge, FeishuBridgeOptions>& feishu_process_bridge() {
    static ProcessBridge<FeishuBridge, FeishuBridgeOptions> bridge;
    return bridge;
}
}  // namespace

std::shared_ptr<FeishuBridge> get_feishu_bridge() { return feishu_process_bridge().get(); }

asio::awaitable<std::shared_ptr<FeishuBridge>> start_feishu_bridge(FeishuBridgeOptions options) {
    co_return co_await feishu_process_bridge().start(std::move(options));
}

std::shared_ptr<FeishuBridge> start_feishu_bridge_background(FeishuBridgeOptions options) {
    return feishu_process_bridge().start_background(std::move(options));
}

void stop_feishu_bridge_now() { feishu_process_bridge().stop_now(); }

asio::awaitable<void> stop_feishu_bridge() {
    // The local pointer keeps the bridge alive until its stop has finished, although the
    // process-wide holder has let go of it.
    if (auto bridge = feishu_process_bridge().take()) co_await bridge->stop();
}

}  // namespace tovalin::im
