#pragma once
// The account service on 127.0.0.1: its three sign-in routes answer in the service's envelope
// ({"code", "msg", "data"}). By default a code is sent, a sign-in gives a fresh token and a user record,
// and a sign-out succeeds; tests queue other envelopes, statuses, delays or raw replies per route.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.h"

namespace tovalin::test {

class FakeAccountService {
public:
    static constexpr const char* kSendCode = "/api/v1/auth/send_verification_code";
    static constexpr const char* kLogin = "/api/v1/auth/login";
    static constexpr const char* kLogout = "/api/v1/auth/logout";

    FakeAccountService();

    // "http://127.0.0.1:<port>"
    std::string base_url() const { return server_.url(); }
    FakeHttpServer& server() { return server_; }

    // An envelope reply: {"code": code, "msg": msg, "data": data} (data left out when null).
    static ScriptedReply envelope(int code, std::string msg = {}, nlohmann::json data = nullptr, int status = 200);
    // The data of the default sign-in: a token, "Bearer" and the user record.
    static nlohmann::json login_data(std::string token, nlohmann::json user_info = {{"nickname", "Ann"},
                                                                                    {"email", "ann@example.org"}});

    // The next request to `path` gets `reply` (queued in order).
    void enqueue(const std::string& path, ScriptedReply reply) { server_.enqueue(path, std::move(reply)); }

    std::vector<RecordedRequest> requests(const std::string& path) const;

private:
    FakeHttpServer server_;
    int logins_ = 0;
};

}  // namespace tovalin::test
