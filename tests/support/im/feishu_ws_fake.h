#pragma once
// The Feishu long connection's server side on 127.0.0.1, on a thread of its own: the look-up route
// (POST /callback/ws/endpoint, answering a ws://127.0.0.1 address and the connection's settings) and
// the binary WebSocket server. Tests push events to the connected client, in one or several parts,
// and read back the client's acknowledgements with their delays; pings are answered with pongs; the
// server can close connections, drop them, or refuse the handshake.
//
//   FakeHttpServer http;                 // or the REST fake's server: one base address serves both
//   FeishuWsFake ws;
//   ws.install_discovery(http);
//   ... start a receiver with base_url = http.url() ...
//   ASSERT_TRUE(ws.wait_for_connections(1));
//   auto id = ws.push_message({{"text", "hi"}}, /*parts=*/3);
//   auto ack = ws.wait_for_ack(id);

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "middleware/im/im_platform/feishu/frame.h"
#include "support/fake_http_server.h"

namespace tovalin::test {

using im::platform::Frame;

// One acknowledgement the client sent back for a pushed event.
struct FeishuWsAck {
    std::string message_id;
    Frame frame;                       // as the client sent it
    std::chrono::microseconds delay;   // from the event's last part written to the acknowledgement read
    int connection = 0;                // which connection (1 for the first accepted)
};

class FeishuWsFake {
public:
    static constexpr std::chrono::milliseconds kTimeout{5000};

    FeishuWsFake();
    ~FeishuWsFake();
    FeishuWsFake(const FeishuWsFake&) = delete;
    FeishuWsFake& operator=(const FeishuWsFake&) = delete;

    std::uint16_t port() const;
    // The address the look-up answers: "ws://127.0.0.1:<port>/ws?device_id=...&service_id=<id>".
    std::string ws_url() const;
    std::int32_t service_id() const;

    // ---- look-up -----------------------------------------------------------------------------------
    // The look-up's handler, for a route of any FakeHttpServer at "/callback/ws/endpoint".
    FakeHttpServer::Handler discovery_handler();
    void install_discovery(FakeHttpServer& server);
    // The "ClientConfig" the look-up and every pong answer (seconds, as the platform sends them).
    void set_client_config(nlohmann::json config);
    // A look-up answered with this code and message instead of an address (0 answers again).
    void set_discovery_error(int code, std::string msg);
    // The request bodies the look-up received.
    std::vector<nlohmann::json> discovery_requests() const;

    // ---- connections -------------------------------------------------------------------------------
    // Upgrades answered with this HTTP status (0: accepted) and the platform's handshake headers.
    void refuse_handshakes(int status);
    int connections() const;  // accepted so far
    bool wait_for_connections(int count, std::chrono::milliseconds timeout = kTimeout);
    int open_connections() const;
    // Connections that the client ended with a close frame.
    int client_closes() const;
    bool wait_for_client_closes(int count, std::chrono::milliseconds timeout = kTimeout);
    // Closes every open connection with a close frame (`code`), or drops the TCP connection.
    void close_connections(std::uint16_t code = 1000);
    void drop_connections();

    // ---- pushes ------------------------------------------------------------------------------------
    // Pushes an event body (the JSON the platform sends) to the newest open connection in `parts`
    // data frames, written in the order `order` gives (indexes of parts; empty: in order). Answers the
    // frame's message_id.
    std::string push_event(const nlohmann::json& body, int parts = 1, std::vector<int> order = {});
    // An "im.message.receive_v1" event around `message` (the event's "message" object; message_id,
    // chat_id and a text content are filled in when absent) from the sender `open_id`.
    std::string push_message(nlohmann::json message, int parts = 1, std::string open_id = "ou_sender");
    // Raw bytes as one binary message (for malformed frames).
    void push_raw(std::string bytes);
    static nlohmann::json message_event(nlohmann::json message, std::string open_id = "ou_sender");

    // ---- what the client sent ----------------------------------------------------------------------
    std::vector<FeishuWsAck> acks() const;
    std::optional<FeishuWsAck> wait_for_ack(const std::string& message_id, std::chrono::milliseconds timeout = kTimeout);
    bool wait_for_acks(std::size_t count, std::chrono::milliseconds timeout = kTimeout);
    std::vector<Frame> pings() const;
    bool wait_for_pings(std::size_t count, std::chrono::milliseconds timeout = kTimeout);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tovalin::test
