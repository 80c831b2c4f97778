#pragma once
// An agent worker for gateway tests: connects to the worker endpoint with the gateway's token, sends
// CONNECT, answers pings, and answers every channel_message at once with an agent_response that
// carries the message's "original_connection_id", chat, sender and chat type (as the real worker does).

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "support/ws_test_client.h"

namespace tovalin::test {

class StubWorker {
public:
    struct Options {
        std::string source = "agent_main";
        bool token_in_header = false;  // Authorization: Bearer instead of CONNECT metadata
    };

    StubWorker(std::uint16_t port, std::string token, Options options);
    StubWorker(std::uint16_t port, std::string token) : StubWorker(port, std::move(token), Options{}) {}
    ~StubWorker();
    StubWorker(const StubWorker&) = delete;
    StubWorker& operator=(const StubWorker&) = delete;

    // Whether the CONNECT_ACK arrived.
    bool connected() const { return connected_; }
    std::size_t answered() const { return answered_; }
    // When the answer to the latest message of `chat_id` was written to the gateway, if one was.
    std::optional<std::chrono::steady_clock::time_point> answered_at(const std::string& chat_id) const;
    // Closes the connection and ends the worker's thread.
    void stop();

private:
    void run(std::uint16_t port, std::string token, Options options);

    WsTestClient client_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> answered_{0};
    mutable std::mutex mutex_;
    std::map<std::string, std::chrono::steady_clock::time_point> answered_at_;
    std::thread thread_;
};

}  // namespace tovalin::test
