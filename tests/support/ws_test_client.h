#pragma once
// A WebSocket client for tests against servers on 127.0.0.1. It runs on a thread of its own: a reader
// collects every received frame, so a test reads with a deadline from any thread while the server's loop
// runs elsewhere, and a read that times out leaves the connection usable.
//
//   WsTestClient client;
//   ASSERT_TRUE(client.connect(port, {{"Authorization", "Bearer " + token}}));
//   client.send_json({{"type", "connect"}, {"source", "agent_main"}, {"source_type", "agent"}});
//   auto ack = client.read_type("connect_ack");

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovalin::test {

class WsTestClient {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;
    static constexpr std::chrono::milliseconds kDefaultTimeout{30000};  // generous: only a failing test waits it out

    WsTestClient();
    ~WsTestClient();
    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;

    // Connects and upgrades with `headers` added to the upgrade request. False when the TCP connection
    // or the upgrade fails; handshake_status() then holds the HTTP status the server answered (0 when none).
    bool connect(std::uint16_t port, Headers headers = {}, std::string target = "/",
                 std::chrono::milliseconds timeout = kDefaultTimeout);
    int handshake_status() const;

    bool send_text(std::string text, std::chrono::milliseconds timeout = kDefaultTimeout);
    bool send_json(const nlohmann::json& value, std::chrono::milliseconds timeout = kDefaultTimeout);

    // The next received frame, or nullopt when none arrives in time or the connection has closed.
    std::optional<std::string> read_text(std::chrono::milliseconds timeout = kDefaultTimeout);
    // The next frame decoded (a frame that is not JSON gives a JSON string holding its text).
    std::optional<nlohmann::json> read_json(std::chrono::milliseconds timeout = kDefaultTimeout);
    // The next frame whose "type" is `type`; frames of other types before it are dropped.
    std::optional<nlohmann::json> read_type(std::string_view type, std::chrono::milliseconds timeout = kDefaultTimeout);
    // Frames received and not yet read.
    std::size_t pending() const;

    // Waits until the server has closed the connection; the close code it sent (1006 when the TCP
    // connection dropped without a close frame), or nullopt when still open at the deadline.
    std::optional<int> wait_closed(std::chrono::milliseconds timeout = kDefaultTimeout);
    std::string close_reason() const;
    bool is_open() const;

    // The closing handshake.
    void close(int code = 1000, std::string reason = {});
    // Drops the TCP connection without a close frame.
    void abort();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tovalin::test
