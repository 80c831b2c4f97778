#pragma once
// Fakes of WeCom on 127.0.0.1.
//
// WecomRobotServer: the smart-robot long connection. Each connection must start with an
// "aibot_subscribe" frame; the server answers it as told (accepted with or without a cmd, refused, not
// at all, or by closing), pushes message and event callbacks, answers the JSON heartbeat
// ({"headers": {"req_id"}, "errcode": 0} without a cmd, as the platform does), records every frame
// and WebSocket ping it receives, and can ping the client and see its pongs.
//
// WecomApiServer: the server API (token, application and group-chat messages, members, media, the group
// robot's webhook), with scripted error codes and recorded requests.
//
//   WecomRobotServer robot;
//   auto req_id = robot.push_message({{"msgid", "m1"}, {"msgtype", "text"}, {"text", {{"content", "hi"}}}});
//   auto reply = robot.wait_frame("aibot_respond_msg");

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.h"

namespace tovalin::test {

struct WecomFrame {
    int connection = 0;  // 1 for the first connection the server accepted
    nlohmann::ordered_json frame;
    std::chrono::steady_clock::time_point at{};  // when the server read it
};

class WecomRobotServer {
public:
    enum class Subscribe {
        accept,              // {"cmd": "aibot_subscribe", "headers": {req_id}, "body": {"errcode": 0, ...}}
        accept_without_cmd,  // {"headers": {req_id}, "errcode": 0, "errmsg": "ok"}
        refuse,              // the body carries `refuse_code` and "invalid secret"
        refuse_without_cmd,  // the same at the top level, without a cmd
        silent,              // no answer
        close,               // a close frame right after the subscription
    };

    WecomRobotServer();
    ~WecomRobotServer();
    WecomRobotServer(const WecomRobotServer&) = delete;
    WecomRobotServer& operator=(const WecomRobotServer&) = delete;

    std::uint16_t port() const;
    std::string url() const;  // "ws://127.0.0.1:<port>"

    void set_subscribe(Subscribe answer, int refuse_code = 40058);

    // Pushes a frame to the newest open connection; false when none is open.
    bool push(nlohmann::ordered_json frame);
    // An "aibot_msg_callback" with a fresh req_id (answered); `req_id` empty: one is made up.
    std::string push_message(nlohmann::ordered_json body, std::string req_id = {});
    bool push_event(const std::string& eventtype);

    // The newest connection: a close frame, or the TCP connection dropped.
    void close_current();
    void drop_current();

    std::vector<WecomFrame> frames() const;
    std::vector<WecomFrame> frames(const std::string& cmd) const;
    // Waits until `count` frames of `cmd` have arrived; the last of them.
    std::optional<WecomFrame> wait_frame(const std::string& cmd, std::size_t count = 1,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    int connections() const;
    bool wait_connections(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    int open_connections() const;
    bool wait_open_connections(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    int pings() const;
    // A WebSocket ping (payload at most 125 bytes) to the newest open connection; false when none is open.
    bool send_ping(const std::string& payload);
    // Waits until a pong carrying `payload` has come back.
    bool wait_pong(const std::string& payload, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

class WecomApiServer {
public:
    static constexpr const char* kCorpId = "corp-1";
    static constexpr const char* kSecret = "app-secret";

    WecomApiServer();

    FakeHttpServer& http() { return server_; }
    const FakeHttpServer& http() const { return server_; }
    std::string base_url() const { return server_.url(); }
    // The group robot's webhook address with its key.
    std::string webhook_url(const std::string& key = "robot-key-1") const;

    // The next calls of `path` answer these error codes in turn before answering normally.
    void fail_next(const std::string& path, std::vector<int> errcodes);
    // Members of department 1, read by /cgi-bin/user/list and /cgi-bin/user/get.
    void set_members(std::vector<nlohmann::ordered_json> members);
    // A group chat for /cgi-bin/appchat/get.
    void set_chat(nlohmann::ordered_json chat_info);
    // User ids whose look-up answers 46004.
    void set_missing_users(std::vector<std::string> ids);

    int token_fetches() const;
    std::vector<RecordedRequest> requests(const std::string& path) const;
    // The query parameters of a recorded request, percent-decoded.
    static std::map<std::string, std::string> query_of(const RecordedRequest& request);

private:
    FakeHttpServer server_;
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tovalin::test
