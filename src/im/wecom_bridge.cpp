// The WeCom bridge and the process-wide bridge.

#include "im/wecom_bridge.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "im/bridge_support.h"
#include "middleware/config/config_manager.h"
#include "middleware/im/gateway_starter.h"
#include "utils/file_io.h"
#include "utils/text.h"

namespace tovalin::im {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The base class is initialised before the members, so options.base is copied out before options
// is moved from.
WecomBridge::WecomBridge(WecomBridgeOptions options)
    : IMBridgeBase("wecom", options.base), options_(std::move(options)) {}

// Stops only a bridge that was started, so one that was merely constructed does not write the
// sessions file. Exceptions end here because one leaving a destructor would terminate the program.
WecomBridge::~WecomBridge() {
    try {
        bool started = false;
        {
            // The lock is confined to this block since stop_now() takes the same non-recursive
            // mutex.
            std::lock_guard lock(mutex_);
            started = receiver_ || thread_.joinable();
        }
        if (started) stop_now();
    } catch (...) {
    }
}

fs::path WecomBridge::sessions_file() const { return bridge_sessions_file(options_.workspace_dir, kSessionsFile); }

bool WecomBridge::sender_allowed(const std::string& sender_id) const { return sender_in_allow_list("wecom", sender_id); }

std::size_t WecomBridge::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void WecomBridge::load_sessions() { load_bridge_sessions(*this, sessions_file(), *logger_); }

void WecomBridge::save_sessions() { save_bridge_sessions(*this, sessions_file(), *logger_); }

std::shared_ptr<platform::WecomReceiver> WecomBridge::make_receiver() {
    platform::IncomingCallback callback;
    // The callback holds a plain pointer to this bridge, so the receiver must not deliver messages
    // once the bridge is destroyed.
    callback.async = [this](platform::IMIncomingMessage message) { return _on_raw_message_async(std::move(message)); };
    auto receiver = std::make_shared<platform::WecomReceiver>(callback, std::nullopt, std::nullopt, options_.receiver);
    warn_if_sender_allow_list_empty("wecom", "wecom");
    return receiver;
}

asio::awaitable<void> WecomBridge::start() {
    co_await initialize();
    load_sessions();
    logger_->info("[wecom] Starting bridge...");
    auto receiver = make_receiver();
    {
        // Published before the connection runs, so that stop_now() on another thread can find the
        // receiver and stop it.
        std::lock_guard lock(mutex_);
        receiver_ = receiver;
    }
    // Must be set before the receiver runs: _on_raw_message_async discards whatever arrives while
    // this is false.
    running_ = true;
    // The receiver's connection loop runs on this same loop, beside the queue it fills.
    co_await receiver->_run_forever();
}

void WecomBridge::start_in_background() {
    // Held until the function returns. The new thread needs the same lock to publish its receiver,
    // so by then thread_, loop_ and thread_finished_ are all set.
    std::lock_guard lock(mutex_);
    // A thread that has finished by itself stays joinable, so a new start takes effect only after
    // stop_now() has collected the old thread.
    if (thread_.joinable()) return;
    auto loop = std::make_shared<asio::io_context>();
    loop_ = loop;
    // std::thread has no timed join; this promise gives stop_now() something it can wait on with a
    // limit.
    std::promise<void> finished;
    thread_finished_ = finished.get_future();
    thread_ = std::thread([this, loop, finished = std::move(finished)]() mutable {
        pthread_setname_np(pthread_self(), "wecom-bridge");
        // Fulfils the promise however the thread function is left, so a stop does not wait out its
        // whole grace period for a thread that has already ended.
        struct Done {
            std::promise<void>& p;
            ~Done() { p.set_value(); }
        } done_guard{finished};

        asio::co_spawn(*loop, run_in_background(), [this](std::exception_ptr e) {
            if (e) logger_->error("[wecom] Bridge error: {}", utils::exception_text(e));
        });
        // Ends when the receiver has stopped and the message in hand (if any) has been handled.
        loop->run();
    });
    logger_->info("[wecom] Bridge started in background");
}

// The background counterpart of start(). It has no caller to report to, so errors before the
// receiver runs go to the error output and later ones to the log.
asio::awaitable<void> WecomBridge::run_in_background() {
    std::shared_ptr<platform::WecomReceiver> receiver;
    try {
        load_sessions();
        co_await initialize();
        logger_->info("[wecom] Background bridge starting...");
        receiver = make_receiver();
        // Checking stopping_ and publishing the receiver happen under one lock. Either stop_now()
        // came first and this start gives up, or stop_now() finds the receiver and stops it; a
        // stop cannot fall between the two.
        std::lock_guard lock(mutex_);
        if (stopping_) co_return;
        receiver_ = receiver;
    } catch (const std::exception& e) {
        std::cerr << "[wecom] Bridge failed to start: " << e.what() << std::endl;
        co_return;
    }
    running_ = true;
    try {
        co_await receiver->_run_forever();
    } catch (const std::exception& e) {
        logger_->error("[wecom] Bridge error: {}", e.what());
    }
    running_ = false;
}

// Shuts down in a fixed order: refuse new messages, save the sessions, take the shared state out
// under the lock, then stop the receiver and wait for the thread. A second call finds no receiver
// or thread left and only saves the sessions again.
void WecomBridge::stop_now() {
    // Cleared before the queue is emptied, so a message that gets the lock afterwards sees it and
    // is not queued.
    running_ = false;
    save_sessions();
    // The loop goes last: whatever it still holds (a run abandoned at the grace limit) is freed with it,
    // while the objects that use it are still there.
    std::shared_ptr<asio::io_context> loop;
    std::shared_ptr<platform::WecomReceiver> receiver;
    std::thread thread;
    std::future<void> finished;
    std::size_t dropped = 0;
    {
        // Everything is moved into locals so that the slow steps below run without the lock, which
        // the bridge's own coroutines need in order to finish.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        receiver = std::move(receiver_);
        loop = std::move(loop_);
        thread = std::move(thread_);
        finished = std::move(thread_finished_);
        dropped = queue_.size();
        queue_.clear();
    }
    if (dropped > 0) logger_->warn("[wecom] Bridge stopping: {} waiting messages not handled", dropped);
    if (receiver) receiver->stop();
    if (thread.joinable()) {
        // Reached when the stop is called from the bridge's own thread, for instance within an
        // agent run. A thread cannot join itself, so it is let go and ends when its loop does.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            // With the default 10 s, a run that ends after 3 s is joined then, while one needing
            // 25 s is abandoned at 10 s. Stopping the loop makes run() return once the handler in
            // progress returns, so the join can complete. The loop is set whenever the thread is
            // joinable, as start_in_background() sets both.
            if (finished.valid() && finished.wait_for(options_.stop_grace) != std::future_status::ready) {
                logger_->warn("[wecom] The agent run did not end within {} ms of the stop; abandoning it",
                              options_.stop_grace.count());
                loop->stop();
            }
            thread.join();
        }
    }
    {
        // Cleared only after the thread has been dealt with, so that a later background start is
        // not taken for one being stopped.
        std::lock_guard lock(mutex_);
        stopping_ = false;
    }
    logger_->info("[wecom] Bridge stopped");
}

// Does not suspend: it can hold the calling thread for up to the grace period, and longer if a
// handler does not return.
asio::awaitable<void> WecomBridge::stop() {
    stop_now();
    co_return;
}

// Runs on the receiver's read path, so it only repacks the message, queues it and at most launches
// serve_queue(). The message's "id" becomes "message_id", and a missing chat type becomes "p2p".
asio::awaitable<void> WecomBridge::_on_raw_message_async(platform::IMIncomingMessage message) {
    if (!running_) co_return;
    Pending pending;
    pending.sender_id = message.text("sender_id");
    pending.content = message.text("content");
    pending.named_values = Json::object();
    pending.named_values["chat_id"] = message.text("chat_id");
    pending.named_values["message_id"] = message.text("id");
    const std::string chat_type = message.text("chat_type");
    pending.named_values["chat_type"] = chat_type.empty() ? "p2p" : chat_type;
    pending.reply_func = std::move(message.reply);
    bool spawn = false;
    {
        std::lock_guard lock(mutex_);
        // The first check was made without the lock; this one is ordered with the clearing in
        // stop_now(), so nothing is added to a queue just emptied.
        if (!running_) co_return;  // stopped meanwhile
        queue_.push_back(std::move(pending));
        // Only the message that finds no server running starts one. The flag changes under the
        // same lock as the push, so two quick messages give one server, and the answers keep their
        // order.
        spawn = !serving_;
        serving_ = true;
    }
    // The connection goes on reading while the queue is served on the same loop.
    if (spawn) asio::co_spawn(co_await asio::this_coro::executor, serve_queue(), [](std::exception_ptr) {});
}

asio::awaitable<void> WecomBridge::serve_queue() {
    for (;;) {
        Pending next;
        {
            std::lock_guard lock(mutex_);
            // Finding the queue empty and clearing serving_ are one locked step. A message
            // arriving just after sees false and starts a new server, so it is not left waiting.
            if (queue_.empty() || !running_) {
                serving_ = false;
                co_return;
            }
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        // Handled without the lock, so messages can be queued meanwhile. An error is logged and
        // the loop goes on, so one bad message does not hold up those behind it.
        try {
            co_await on_message(std::move(next.sender_id), std::move(next.content), std::move(next.named_values),
                                std::move(next.reply_func));
        } catch (const std::exception& e) {
            logger_->error("[wecom] Error handling message: {}", e.what());
        }
    }
}

asio::awaitable<void> WecomBridge::on_message(std::string sender_id, std::string content, Json named_values) {
    co_await on_message(std::move(sender_id), std::move(content), std::move(named_values), nullptr);
}

asio::awaitable<void> WecomBridge::on_message(std::string sender_id, std::string content, Json named_values,
                                              ReplyFunction reply_func) {
    // Blank messages are dropped before the permission check, so they do not even get the refusal.
    if (blank_text(content)) co_return;
    const std::string chat_id = named_text(named_values, "chat_id");
    const std::string message_id = named_text(named_values, "message_id");
    const std::string chat_type = named_text(named_values, "chat_type", "p2p");
    logger_->info("[wecom] Message from {}: {}...", sender_id, utils::cp_cut(content, 50));

    std::string answer;
    if (!sender_allowed(sender_id)) {
        logger_->warn("[wecom] Sender {} is not allowed, refusing", sender_id);
        answer = kNoPermissionReply;
    } else {
        Json metadata = Json::object();
        metadata["chat_id"] = chat_id;
        metadata["message_id"] = message_id;
        metadata["chat_type"] = chat_type;
        metadata["source"] = "wecom";
        answer = co_await process_with_agent(sender_id, content, run_event_logger(), std::move(metadata));
    }
    // An empty answer means there is nothing to say, and no reply is sent.
    if (answer.empty()) co_return;
    Json reply_values = Json::object();
    reply_values["chat_id"] = chat_id;
    co_await send_reply(sender_id, std::move(answer), std::move(reply_values), std::move(reply_func));
}

asio::awaitable<void> WecomBridge::send_reply(std::string sender_id, std::string content, Json named_values) {
    co_await send_reply(std::move(sender_id), std::move(content), std::move(named_values), nullptr);
}

// Tries the message's own reply function first, then the receiver, addressed by chat_id. Errors
// are logged and not passed on, and a reply function that fails is not followed by a second try
// through the receiver.
asio::awaitable<void> WecomBridge::send_reply(std::string sender_id, std::string content, Json named_values,
                                              ReplyFunction reply_func) {
    try {
        if (reply_func) {
            co_await reply_func(std::move(content), true);
            logger_->info("[wecom] Reply sent to {} via reply_func", sender_id);
            co_return;
        }
        std::shared_ptr<platform::WecomReceiver> receiver;
        {
            // The copy keeps the receiver alive during the send even if stop_now() takes it out of
            // the bridge meanwhile; the lock itself must not be held across the co_await.
            std::lock_guard lock(mutex_);
            receiver = receiver_;
        }
        if (receiver) {
            co_await receiver->send_text(named_text(named_values, "chat_id"), std::move(content), sender_id);
            logger_->info("[wecom] Reply sent to {} via send_text", sender_id);
            co_return;
        }
        logger_->warn("[wecom] No method available to send reply");
    } catch (const std::exception& e) {
        logger_->error("[wecom] Failed to send reply: {}", e.what());
    }
}

// ---- process-wide bridge ------------------------------------------------------------------------------

namespace {
ProcessBridge<WecomBridge, WecomBridgeOptions>& wecom_process_bridge() {
    // Created at first use and shared by all the functions below, so they act on the same bridge.
    static ProcessBridge<WecomBridge, WecomBridgeOptions> bridge;
    return bridge;
}
}  // namespace

std::shared_ptr<WecomBridge> get_wecom_bridge() { return wecom_process_bridge().get(); }

asio::awaitable<std::shared_ptr<WecomBridge>> start_wecom_bridge(WecomBridgeOptions options) {
    co_return co_await wecom_process_bridge().start(std::move(options));
}

std::shared_ptr<WecomBridge> start_wecom_bridge_background(WecomBridgeOptions options) {
    return wecom_process_bridge().start_background(std::move(options));
}

void stop_wecom_bridge_now() { wecom_process_bridge().stop_now(); }

// Does its work synchronously, so it blocks the calling thread just as stop_wecom_bridge_now()
// does.
asio::awaitable<void> stop_wecom_bridge() {
    stop_wecom_bridge_now();
    co_return;
}

}  // namespace tovalin::im
