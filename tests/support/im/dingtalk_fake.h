#pragma once
// DingTalk on 127.0.0.1 for tests: the open API's REST routes and the stream gateway.
//
// REST (an HTTP server): the token route checks the app key and secret and hands out tokens; every
// other route wants a token it handed out (else {"code": "InvalidAuthentication"}); the robot routes
// answer a fresh processQueryKey; the custom-robot webhook "/robot/send" checks its access token and,
// with a signing secret set, the timestamp and signature. Tests queue other answers with rest().enqueue.
//
// Stream: POST /v1.0/gateway/connections/open checks clientId/clientSecret and the subscription and
// answers a ws:// endpoint on the fake's WebSocket port with a ticket good for one connection. The
// WebSocket server refuses an unknown or used ticket (403), pushes the frames tests ask for (pings,
// robot callbacks, "disconnect") to the newest open connection, and records every frame the client
// sends, checking each answer against the frame it answers (code 200, the same messageId, "OK", the
// ping's data echoed).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.h"

namespace tovalin::test {

class DingTalkFake {
public:
    static constexpr std::chrono::milliseconds kWait{10'000};

    struct Options {
        std::string app_key = "ding-app-key";
        std::string app_secret = "ding-app-secret";
        std::string webhook_token = "hook-token";
        std::string webhook_secret{};  // set: webhook posts must carry a valid timestamp and sign
    };

    DingTalkFake();
    explicit DingTalkFake(Options options);
    ~DingTalkFake();
    DingTalkFake(const DingTalkFake&) = delete;
    DingTalkFake& operator=(const DingTalkFake&) = delete;

    const Options& options() const;
    FakeHttpServer& rest();
    // "http://127.0.0.1:<rest port>": the base address for im.dingtalk.base_url.
    std::string base_url() const;
    // The custom-robot webhook address with its access token.
    std::string webhook_url() const;
    std::uint16_t stream_port() const;

    // ---- REST -------------------------------------------------------------------------------------------
    std::size_t tokens_issued() const;
    // Requests received on `path`, in order.
    std::vector<RecordedRequest> requests_to(const std::string& path) const;

    // ---- stream -----------------------------------------------------------------------------------------
    std::size_t tickets_issued() const;
    std::vector<std::string> tickets_used() const;  // in connection order
    std::size_t connections() const;                // upgrades accepted so far
    std::size_t open_connections() const;
    std::size_t refused_upgrades() const;
    bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout = kWait) const;
    // Waits until no connection is open (the client closed them all).
    bool wait_all_closed(std::chrono::milliseconds timeout = kWait) const;

    // Pushes to the newest open connection; answers the frame's messageId (empty when none is open).
    std::string push_callback(const nlohmann::json& payload, std::string topic = "/v1.0/im/bot/messages/get");
    std::string push_ping();
    std::string push_disconnect();
    // Drops the newest connection's TCP connection without a close frame.
    void drop_connection();

    // The client's answer to the frame `message_id`, once it arrives.
    std::optional<nlohmann::json> wait_for_reply(const std::string& message_id,
                                                 std::chrono::milliseconds timeout = kWait) const;
    // Time from the frame's write to its answer's arrival.
    std::optional<std::chrono::nanoseconds> reply_delay(const std::string& message_id) const;
    // Every frame the clients sent, in order.
    std::vector<nlohmann::json> received() const;
    // Answers that did not match the frame they answered, or answered none; each entry says why.
    std::vector<std::string> problems() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tovalin::test
