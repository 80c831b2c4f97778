#pragma once
// A fake Feishu open platform (REST half) on 127.0.0.1: tenant tokens, messages, chats, chat members,
// users, image and file uploads, downloads, a custom-robot webhook, and scripted error replies. Every
// API route but the token route wants "Authorization: Bearer <a token it issued>".
//
// Tests add routes of their own on the same address through route() (the long-connection discovery
// POST /callback/ws/endpoint, for instance) and read what arrived through server().
//
// Error codes it answers by itself: 99991663 for a missing or unknown token, 99991671 for a token that
// expire_tokens() revoked, 1300007 for an unknown chat or user.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.h"

namespace tovalin::test {

class FeishuFake {
public:
    using ordered_json = nlohmann::ordered_json;

    static constexpr const char* kAppId = "cli_fake_app";
    static constexpr const char* kAppSecret = "fake-app-secret";
    static constexpr const char* kWebhookPath = "/open-apis/bot/v2/hook/fake-hook";

    FeishuFake();
    ~FeishuFake();
    FeishuFake(const FeishuFake&) = delete;
    FeishuFake& operator=(const FeishuFake&) = delete;

    // "http://127.0.0.1:<port>": the client's base address.
    std::string base_url() const { return server_.url(); }
    std::string webhook_url() const { return server_.url(kWebhookPath); }
    FakeHttpServer& server() { return server_; }
    void route(std::string path, FakeHttpServer::Handler handler) { server_.route(std::move(path), std::move(handler)); }

    // ---- tokens ---------------------------------------------------------------------------------------
    // Lifetime stated in token replies ("expire"); none: the key is left out.
    void set_token_lifetime(std::optional<int> seconds);
    // Every token issued so far is answered with 99991671 from now on.
    void expire_tokens();
    int token_fetches() const;

    // ---- scripted errors ------------------------------------------------------------------------------
    // The next request to `path` (exact, without query) is answered {"code": code, "msg": msg} with the
    // HTTP status, before any token check. Queued per path, in order.
    void fail_next(const std::string& path, long long code, std::string msg = "scripted failure", int status = 400);
    // The next request to `path` gets `body` (JSON) as it is.
    void reply_next(const std::string& path, ordered_json body, int status = 200);

    // ---- data ----------------------------------------------------------------------------------------
    // A stored message record in the platform's form (message_id, chat_id, msg_type, body.content, ...).
    void add_message(ordered_json record);
    void add_chat(ordered_json record);  // chat_id, name, chat_type, ...
    void add_member(const std::string& chat_id, ordered_json member);  // member_id, member_id_type, name
    void add_user(ordered_json record);  // user_id, open_id, name, ...
    void add_image(const std::string& key, std::string bytes);
    void add_resource(const std::string& key, std::string bytes);

    // Messages sent or replied through the API, as stored (the request body with "receive_id_type",
    // "message_id" and, for replies, "reply_to").
    std::vector<ordered_json> sent() const;
    bool wait_for_sent(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Bodies posted to the webhook.
    std::vector<ordered_json> webhook_posts() const;
    // Uploads: {"kind": "image" | "file", "key", "fields": {...}, "filename", "data"}.
    std::vector<ordered_json> uploads() const;

    // The query parameters of a recorded request, percent-decoded.
    static std::map<std::string, std::string> query_of(const RecordedRequest& request);

private:
    struct State;
    ScriptedReply handle(const RecordedRequest& request);

    std::unique_ptr<State> state_;  // before the server: its thread stops before the state goes
    FakeHttpServer server_;
};

}  // namespace tovalin::test
