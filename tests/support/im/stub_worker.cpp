/*
 * Plays an agent worker against a gateway, on a thread of its own. The constructor starts that
 * thread and blocks until the connect exchange has succeeded or failed; after a success the thread
 * echoes chat messages and answers pings until it is stopped or disconnected. Flags and counters
 * are atomic, while the answer times need the mutex.
 */
#include "support/im/stub_worker.h"

#include <condition_variable>
#include <mutex>

namespace tovalin::test {

StubWorker::StubWorker(std::uint16_t port, std::string token, Options options) {
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    // Port, token and options are copied because the thread still uses them after the constructor
    // has returned.
    thread_ = std::thread([&, port, token, options] {
        WsTestClient::Headers headers;
        if (options.token_in_header) headers.emplace_back("Authorization", "Bearer " + token);
        bool ok = client_.connect(port, headers);
        if (ok) {
            nlohmann::json metadata = {{"capabilities", {"chat", "skill_execution"}}};
            if (!options.token_in_header) metadata["auth_token"] = token;
            ok = client_.send_json({{"type", "connect"}, {"source", options.source}, {"source_type", "agent"}, {"metadata", metadata}}) &&
                 client_.read_type("connect_ack").has_value();
        }
        // Set before `done`, so connected() is settled once the constructor returns; a failure
        // also sets `done`, and the thread then ends without run().
        connected_ = ok;
        {
            // Notified under the lock: the constructor's locals end as soon as it sees `done`.
            std::lock_guard lock(mutex);
            done = true;
            ready.notify_all();
        }
        if (ok) run(port, token, options);
    });
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return done; });
}

void StubWorker::run(std::uint16_t, std::string, Options options) {
    while (!stopping_) {
        // The short timeout lets an idle loop notice `stopping_` within about 50 ms; is_open()
        // then tells a timeout from a lost connection.
        auto frame = client_.read_json(std::chrono::milliseconds(50));
        if (!frame) {
            if (!client_.is_open()) return;
            continue;
        }
        if (!frame->is_object()) continue;
        const std::string type = frame->value("type", "");
        if (type == "ping") {
            client_.send_json({{"type", "pong"}, {"source", options.source}, {"correlation_id", (*frame)["id"]}});
            continue;
        }
        if (type != "channel_message") continue;
        const auto& meta = (*frame)["metadata"];
        nlohmann::json answer_meta = {
            {"original_connection_id", meta.value("original_connection_id", "")},
            {"sender_id", frame->value("sender_id", "")},
            {"chat_type", meta.value("chat_type", "")},
            {"channel", frame->value("channel_type", "")},
            {"account_id", frame->value("channel_account", "")},
        };
        {
            std::lock_guard lock(mutex_);
            // Stamped before the send, so a test that has received the echo finds this entry,
            // while `answered_` rises afterwards and may briefly lag.
            answered_at_[frame->value("chat_id", "")] = std::chrono::steady_clock::now();
        }
        client_.send_json({{"type", "agent_response"},
                           {"source", options.source},
                           {"source_type", "agent"},
                           {"channel_type", frame->value("channel_type", "websocket")},
                           {"channel_account", frame->value("channel_account", "")},
                           {"chat_id", frame->value("chat_id", "")},
                           {"content", "echo: " + frame->value("content", "")},
                           {"session_id", frame->value("session_id", "")},
                           {"correlation_id", frame->value("id", "")},
                           {"metadata", answer_meta}});
        ++answered_;
    }
}

std::optional<std::chrono::steady_clock::time_point> StubWorker::answered_at(const std::string& chat_id) const {
    std::lock_guard lock(mutex_);
    const auto it = answered_at_.find(chat_id);
    if (it == answered_at_.end()) return std::nullopt;
    return it->second;
}

void StubWorker::stop() {
    // The client is closed only after the join, when the thread no longer uses it. A repeated call
    // skips the join, so the destructor can follow an explicit stop().
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    client_.close();
}

StubWorker::~StubWorker() {
    stop();
}

}  // namespace tovalin::test
