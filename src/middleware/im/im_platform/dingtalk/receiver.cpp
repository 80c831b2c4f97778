/*
 * Turns robot-message payloads into IMIncomingMessage maps for a callback, and owns the stream
 * client that supplies those payloads. Both ways of running give the client a handler that holds a
 * copy of the callback, not of the receiver, so a message can still be processed after the
 * receiver is gone. The client, the thread, its future and the stop flag are shared under mutex_;
 * stop() moves the first three out under the lock and waits without it. Each start builds a new
 * client, so a receiver can be started again after stop().
 */
#include "middleware/im/im_platform/dingtalk/receiver.h"

#include <pthread.h>

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>

#include "middleware/im/im_platform/dingtalk/settings.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::im::platform {

using ordered_json = nlohmann::ordered_json;
using utils::json_parse;
using utils::py_strip;

namespace asio = boost::asio;

namespace {

auto dingtalk_receiver_log() {
    static auto logger = get_logger("middleware.im.im_platform.dingtalk.receiver");
    return logger;
}

// A missing or null key reads as empty text; a value that is no string is given as its JSON text,
// so a numeric createAt of 1700000000000 becomes "1700000000000".
std::string payload_text(const ordered_json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

IMIncomingMessage dingtalk_incoming_message(const ordered_json& payload) {
    std::string content;
    if (const auto text = payload.find("text"); text != payload.end() && text->is_object())
        content = py_strip(payload_text(*text, "content"));
    std::string sender = payload_text(payload, "senderStaffId");
    if (sender.empty()) sender = payload_text(payload, "senderId");

    IMIncomingMessage message;
    // msg_type is fixed, so a payload without a text object still yields a "text" message with
    // empty content. conversationType 1, as number or string, gives "p2p"; any other value, or
    // none, gives "group".
    message.fields = {
        {"id", payload_text(payload, "msgId")},
        {"chat_id", payload_text(payload, "conversationId")},
        {"sender_id", sender},
        {"sender_name", payload_text(payload, "senderNick")},
        {"content", content},
        {"msg_type", "text"},
        {"create_time", payload_text(payload, "createAt")},
        {"root_id", ""},
        {"parent_id", ""},
        {"chat_type", payload_text(payload, "conversationType") == "1" ? "p2p" : "group"},
        {"mentions", ordered_json::array()},
        {"platform", "dingtalk"},
    };
    return message;
}

// Both parameters are taken by value so that the coroutine frame owns them: the handler lambdas
// return this awaitable unstarted, and their own `data` is gone by the time it runs.
asio::awaitable<void> dingtalk_process_message(IncomingCallback callback, std::string data) {
    try {
        std::string error;
        auto payload = json_parse(data, &error);
        if (!payload) throw std::runtime_error("message payload is no JSON: " + error);
        if (!payload->is_object()) throw std::runtime_error("message payload is no JSON object");
        IMIncomingMessage message = dingtalk_incoming_message(*payload);
        if (callback.async) {
            co_await callback.async(std::move(message));
        } else if (callback.plain) {
            callback.plain(message);
        }
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(dingtalk_receiver_log(), "处理钉钉消息时出错：{}", e.what());
    }
}

DingTalkReceiver::DingTalkReceiver(IncomingCallback on_message, std::optional<std::string> app_key,
                                   std::optional<std::string> app_secret)
    : callback_(std::move(on_message)) {
    const DingTalkSettings settings = load_dingtalk_settings();
    // An argument that is given but empty counts as not given. Key and secret are resolved
    // separately, so one may come from the caller and the other from the settings.
    options_.app_key = app_key && !app_key->empty() ? *app_key : settings.app_key;
    options_.app_secret = app_secret && !app_secret->empty() ? *app_secret : settings.app_secret;
    options_.base_url = settings.base_url;
    if (options_.app_key.empty() || options_.app_secret.empty()) {
        throw IMCredentialsMissing("钉钉 Stream 长链接需要 app_key 和 app_secret，请在 " + settings.config_file.string() +
                                       " 的 im.dingtalk 节填写。",
                                   "dingtalk", settings.config_file.string());
    }
}

// The lock is released before stop() is called, because stop() takes the same non-recursive mutex.
// After an earlier stop() both members are empty and nothing is done.
DingTalkReceiver::~DingTalkReceiver() {
    bool running;
    {
        std::lock_guard lock(mutex_);
        running = client_ != nullptr || thread_.joinable();
    }
    if (running) stop();
}

std::shared_ptr<DingTalkStreamClient> DingTalkReceiver::_build_client() {
    auto handler = [callback = callback_](std::string data) -> asio::awaitable<void> {
        return dingtalk_process_message(callback, std::move(data));
    };
    auto client = DingTalkStreamClient::create(options_, std::move(handler));
    std::lock_guard lock(mutex_);
    client_ = client;
    return client;
}

void DingTalkReceiver::start() {
    SPDLOG_LOGGER_INFO(dingtalk_receiver_log(), "正在建立钉钉 Stream 长链接...");
    {
        // The flag is cleared before the client is built: clearing it later would erase a stop()
        // that arrived in between, which the check below has to see.
        std::lock_guard lock(mutex_);
        stopped_ = false;
    }
    auto client = _build_client();
    {
        // A stop() that came while the client was being built found none to stop.
        std::lock_guard lock(mutex_);
        if (stopped_) client->stop();
    }
    // Runs outside the lock, since it blocks and stop() needs mutex_. A client that was stopped
    // beforehand returns from here without connecting.
    client->start_forever();
}

// The whole set-up happens under one lock, so stop() finds either nothing or client, thread and
// future together. For that reason the client is built here: _build_client() would lock mutex_ a
// second time.
std::thread::id DingTalkReceiver::start_in_background() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) {
        // A thread left from an earlier run that stop() gave up waiting for.
        thread_.detach();
    }
    stopped_ = false;
    auto handler = [callback = callback_](std::string data) -> asio::awaitable<void> {
        return dingtalk_process_message(callback, std::move(data));
    };
    auto client = DingTalkStreamClient::create(options_, std::move(handler));
    client_ = client;
    // std::thread has no join with a time limit; this future lets stop() bound its wait.
    std::promise<void> done;
    thread_done_ = done.get_future();
    // The thread holds only the client: the receiver may be stopped and destroyed while it ends.
    thread_ = std::thread([client, done = std::move(done)]() mutable {
        pthread_setname_np(pthread_self(), "dingtalk-stream");
        // An exception that left the thread function would end the process. After a stop it is
        // expected and not logged.
        try {
            client->start_forever();
        } catch (const std::exception& e) {
            if (!client->stopped()) SPDLOG_LOGGER_ERROR(dingtalk_receiver_log(), "钉钉 Stream 长链接异常退出：{}", e.what());
        }
        done.set_value();
    });
    SPDLOG_LOGGER_INFO(dingtalk_receiver_log(), "钉钉 Stream 长链接已在后台启动");
    return thread_.get_id();
}

void DingTalkReceiver::stop() {
    std::shared_ptr<DingTalkStreamClient> client;
    std::thread thread;
    std::future<void> done;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        client = std::move(client_);
        thread = std::move(thread_);
        done = std::move(thread_done_);
    }
    if (client) {
        try {
            client->stop();
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_WARN(dingtalk_receiver_log(), "停止钉钉 Stream 长链接时出错：{}", e.what());
        }
    }
    // A ready future means the thread has only its last steps left, so the join is short. On a
    // timeout it must be detached, as destroying a joinable std::thread ends the process.
    if (thread.joinable()) {
        if (done.valid() && done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            SPDLOG_LOGGER_WARN(dingtalk_receiver_log(), "停止钉钉 Stream 长链接时出错：后台线程 5 秒内未结束");
            thread.detach();  // it holds only the stopped client, which ends it
        } else {
            thread.join();
        }
    }
    SPDLOG_LOGGER_INFO(dingtalk_receiver_log(), "钉钉 Stream 长链接已停止");
}

bool DingTalkReceiver::is_stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

std::shared_ptr<DingTalkStreamClient> DingTalkReceiver::client() const {
    std::lock_guard lock(mutex_);
    return client_;
}

// With `background` set the caller must keep the returned receiver: dropping it stops the
// connection through the destructor.
std::unique_ptr<DingTalkReceiver> start_dingtalk_receiver(IncomingCallback on_message, bool background) {
    auto receiver = std::make_unique<DingTalkReceiver>(std::move(on_message));
    if (background) {
        receiver->start_in_background();
        return receiver;
    }
    receiver->start();
    return nullptr;
}

}  // namespace tovalin::im::platform
