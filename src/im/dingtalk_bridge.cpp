// The DingTalk bridge and the process-wide bridge.

#include "im/dingtalk_bridge.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <iostream>
#include <map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "im/bridge_support.h"
#include "middleware/config/config_manager.h"
#include "middleware/im/gateway_starter.h"
#include "middleware/im/im_platform/dingtalk/dingtalk_platform.h"
#include "middleware/im/im_platform/dingtalk/receiver.h"
#include "utils/file_io.h"
#include "utils/text.h"

namespace tovalin::im {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The base is built first and copies options.base, so moving the whole struct into options_
// afterwards is in order.
DingtalkBridge::DingtalkBridge(DingtalkBridgeOptions options)
    : IMBridgeBase("dingtalk", options.base), options_(std::move(options)) {}

// Stops the bridge only if a receiver or a thread is still held; stop_now() moves both out, so a
// bridge already stopped is not stopped and saved again. The lock is released before stop_now(),
// which takes mutex_ itself. Exceptions are swallowed because one leaving a destructor would end
// the process.
DingtalkBridge::~DingtalkBridge() {
    try {
        bool started;
        {
            std::lock_guard lock(mutex_);
            started = receiver_ != nullptr || thread_.joinable();
        }
        if (started) stop_now();
    } catch (...) {
    }
}

fs::path DingtalkBridge::sessions_file() const { return bridge_sessions_file(options_.workspace_dir, kSessionsFile); }

bool DingtalkBridge::sender_allowed(const std::string& sender_id) const { return sender_in_allow_list("dingtalk", sender_id); }

void DingtalkBridge::load_sessions() {
    if (const auto count = load_bridge_sessions(*this, sessions_file(), *logger_))
        logger_->info("[dingtalk] Loaded {} session mappings", *count);
}

void DingtalkBridge::save_sessions() { save_bridge_sessions(*this, sessions_file(), *logger_); }

// Shared by start() and the background thread: builds the receiver, publishes it for stop_now()
// and then stays in the client's start() until that ends.
asio::awaitable<void> DingtalkBridge::run_receiver() {
    platform::IncomingCallback callback;
    callback.async = [this](platform::IMIncomingMessage message) { return _on_raw_message_async(std::move(message)); };
    auto receiver = std::make_shared<platform::DingTalkReceiver>(callback);
    receiver->stream_options().retry_initial = options_.reconnect_initial;
    receiver->stream_options().retry_max = options_.reconnect_max;
    warn_if_sender_allow_list_empty("dingtalk", "dingtalk");
    {
        // Storing the receiver and testing stopping_ under one lock settles the race with
        // stop_now(): either it finds the receiver here and stops it, or this routine sees
        // stopping_ and never connects.
        std::lock_guard lock(mutex_);
        if (stopping_) co_return;
        receiver_ = receiver;
    }
    running_ = true;
    auto client = receiver->_build_client();
    // A stop() between storing the receiver and building its client found no client to stop.
    if (receiver->is_stopped()) client->stop();
    co_await client->start();
}

asio::awaitable<void> DingtalkBridge::start() {
    co_await initialize();
    load_sessions();
    logger_->info("[dingtalk] Starting bridge...");
    // This platform_ is the object that sends replies; it hides the base's private string of the
    // same name, which platform() still answers.
    platform_ = std::make_shared<platform::DingTalkPlatform>();
    co_await run_receiver();
}

void DingtalkBridge::start_in_background() {
    // The lock is held until thread_ is assigned. The new thread needs the same lock in
    // run_receiver(), so it cannot publish a receiver before stop_now() is able to find the thread
    // to join.
    std::lock_guard lock(mutex_);
    if (thread_.joinable() || stopping_) return;
    thread_ = std::thread([this] {
        // Linux allows 15 characters plus the terminating null here; "dingtalk-bridge" is exactly
        // 15, so a longer name would be rejected.
        pthread_setname_np(pthread_self(), "dingtalk-bridge");
        asio::io_context loop;
        // A coroutine lambda reads its captures from the closure object, not from its own frame,
        // so run has to stay a named local that outlives loop.run().
        auto run = [this]() -> asio::awaitable<void> {
            try {
                load_sessions();
                co_await initialize();
                logger_->info("[dingtalk] Background bridge starting...");
            } catch (const std::exception& e) {
                std::cerr << "[dingtalk] Bridge failed to start: " << e.what() << std::endl;
                co_return;
            }
            try {
                platform_ = std::make_shared<platform::DingTalkPlatform>();
            } catch (const std::exception& e) {
                logger_->error("[dingtalk] Failed to init platform: {}", e.what());
                co_return;
            }
            // std::invalid_argument is caught ahead of std::exception, its base class; in the
            // other order the first handler would take both.
            try {
                co_await run_receiver();
            } catch (const std::invalid_argument& e) {
                // The receiver could not be made: its credentials are missing.
                std::cerr << "[dingtalk] Bridge failed to start: " << e.what() << std::endl;
            } catch (const std::exception& e) {
                logger_->error("[dingtalk] Bridge error: {}", e.what());
            }
            // Reached after a normal end and after either error above. Messages still waiting in
            // handle_queued() then see false and are dropped, which lets the loop run dry.
            running_ = false;
        };
        asio::co_spawn(loop, run(), [this](std::exception_ptr error) {
            if (!error) return;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                logger_->error("[dingtalk] Bridge error: {}", e.what());
            } catch (...) {
                logger_->error("[dingtalk] Bridge error: unknown");
            }
        });
        // Runs until the receiver has ended and the message being handled (if any) is answered.
        loop.run();
    });
    logger_->info("[dingtalk] Bridge started in background");
}

// Ends the bridge from any thread. Clearing running_ first makes new and waiting messages drop
// out, while the one already with the agent runs on; the join then waits for it.
void DingtalkBridge::stop_now() {
    running_ = false;
    save_sessions();
    std::shared_ptr<platform::DingTalkReceiver> receiver;
    std::thread thread;
    {
        // Moving both handles out under the lock gives them to one caller, so a second stop finds
        // nothing to stop or join. The stop and the join happen after the lock is released,
        // because the bridge thread may need mutex_ in run_receiver() before it can finish.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        receiver = std::move(receiver_);
        thread = std::move(thread_);
    }
    if (receiver) receiver->stop();
    if (thread.joinable()) {
        // A thread cannot join itself, so a stop that comes from the bridge's own thread detaches
        // it instead.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
    logger_->info("[dingtalk] Bridge stopped");
}

// Everything happens before any suspension: with a background thread, the caller's thread is held
// until that thread has ended.
asio::awaitable<void> DingtalkBridge::stop() {
    stop_now();
    co_return;
}

asio::awaitable<void> DingtalkBridge::_on_raw_message_async(platform::IMIncomingMessage message) {
    if (!running_) co_return;
    Json named = Json::object();
    named["chat_id"] = message.text("chat_id");
    named["message_id"] = message.text("id");
    const std::string chat_type = message.text("chat_type");
    // A message without a chat type counts as a direct one, "p2p".
    named["chat_type"] = chat_type.empty() ? "p2p" : chat_type;
    // Handed to the queue and not awaited: the receiver acknowledges the message when this returns.
    const auto executor = co_await asio::this_coro::executor;
    // The arguments are passed by value and live in the new coroutine's frame, so they outlast
    // this routine and its message.
    asio::co_spawn(executor,
                   handle_queued(message.text("sender_id"), message.text("content"), std::move(named)),
                   [this](std::exception_ptr error) {
                       if (!error) return;
                       try {
                           std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                           logger_->error("[dingtalk] Error handling message: {}", e.what());
                       } catch (...) {
                           logger_->error("[dingtalk] Error handling message");
                       }
                   });
}

asio::awaitable<void> DingtalkBridge::handle_queued(std::string sender_id, std::string content, Json named_values) {
    // The lock is first come, first served, and messages reach it in arrival order.
    auto turn = co_await handling_lock_.lock();
    // Tested again because the bridge may have stopped while this message waited for its turn.
    if (!running_) {
        logger_->info("[dingtalk] Bridge stopped; dropping the message from {}", sender_id);
        co_return;
    }
    try {
        co_await on_message(std::move(sender_id), std::move(content), std::move(named_values));
    } catch (const std::exception& e) {
        logger_->error("[dingtalk] Error handling message: {}", e.what());
    }
}

asio::awaitable<void> DingtalkBridge::on_message(std::string sender_id, std::string content, Json named_values) {
    // Blank messages end here, before the allow-list, so even a sender who is not allowed gets no
    // refusal for them.
    if (blank_text(content)) co_return;
    const std::string chat_id = named_text(named_values, "chat_id");
    const std::string message_id = named_text(named_values, "message_id");
    std::string chat_type = named_text(named_values, "chat_type", "p2p");
    // named_text falls back only when the key is missing or not a string; an empty string passes
    // through it and needs this second default.
    if (chat_type.empty()) chat_type = "p2p";
    logger_->info("[dingtalk] Message from {}: {}...", sender_id, utils::cp_cut(content, 50));

    std::string answer;
    // A refused sender gets the fixed reply without reaching process_with_agent, so no session is
    // made and nothing is stored for them.
    if (!sender_allowed(sender_id)) {
        logger_->warn("[dingtalk] Sender {} is not allowed, refusing", sender_id);
        answer = kNoPermissionReply;
    } else {
        Json metadata = Json::object();
        metadata["chat_id"] = chat_id;
        metadata["message_id"] = message_id;
        metadata["chat_type"] = chat_type;
        metadata["source"] = "dingtalk";
        answer = co_await process_with_agent(sender_id, content, run_event_logger(), std::move(metadata));
    }
    // Empty means the run produced no final text. A failed run does answer an error text, which is
    // sent like any other reply.
    if (answer.empty()) co_return;
    Json reply_values = Json::object();
    reply_values["chat_id"] = chat_id;
    reply_values["chat_type"] = chat_type;
    co_await send_reply(sender_id, std::move(answer), std::move(reply_values));
}

// Sends one text to the group or to the sender. A std::exception from sending is logged and goes
// no further, so the caller cannot tell a lost reply from a delivered one.
asio::awaitable<void> DingtalkBridge::send_reply(std::string sender_id, std::string content, Json named_values) {
    if (!platform_) {
        logger_->error("[dingtalk] Platform not initialized");
        co_return;
    }
    const std::string chat_id = named_text(named_values, "chat_id");
    const std::string chat_type = named_text(named_values, "chat_type", "p2p");
    try {
        // A group message with chat_id "c1" is answered in conversation "c1"; without a chat id,
        // or in any other chat type, the reply goes to the sender's staff id.
        if (chat_type == "group" && !chat_id.empty()) {
            co_await platform_->send_message(chat_id, std::move(content), "text", "openConversationId");
        } else {
            co_await platform_->send_message(sender_id, std::move(content), "text", "staffId");
        }
        logger_->info("[dingtalk] Reply sent to {}", sender_id);
    } catch (const std::exception& e) {
        logger_->error("[dingtalk] Failed to send reply: {}", e.what());
    }
}

// ---- process-wide bridge ------------------------------------------------------------------------------

namespace {
ProcessBridge<DingtalkBridge, DingtalkBridgeOptions>& dingtalk_process_bridge() {
    // Built on the first call, which C++ makes safe between threads, and shared by all the
    // functions below.
    static ProcessBridge<DingtalkBridge, DingtalkBridgeOptions> bridge;
    return bridge;
}
}  // namespace

std::shared_ptr<DingtalkBridge> get_dingtalk_bridge() { return dingtalk_process_bridge().get(); }

// The call that makes the bridge resumes only when its receiver has ended; a call that finds a
// bridge gets it at once and its options are ignored.
asio::awaitable<std::shared_ptr<DingtalkBridge>> start_dingtalk_bridge(DingtalkBridgeOptions options) {
    co_return co_await dingtalk_process_bridge().start(std::move(options));
}

// Returns once the thread is launched, which may be before the receiver connects; later start
// failures are only printed or logged.
std::shared_ptr<DingtalkBridge> start_dingtalk_bridge_background(DingtalkBridgeOptions options) {
    return dingtalk_process_bridge().start_background(std::move(options));
}

// The bridge is forgotten before it is stopped, so get_dingtalk_bridge() already answers null
// while the stop is still waiting for the thread.
void stop_dingtalk_bridge_now() { dingtalk_process_bridge().stop_now(); }

asio::awaitable<void> stop_dingtalk_bridge() {
    stop_dingtalk_bridge_now();
    co_return;
}

}  // namespace tovalin::im
