/*
 * Scripts an account server for tests: the constructor registers replies for sending a code,
 * logging in and logging out, all wrapped in the same code and msg envelope, and recorded requests
 * can be read back by path.
 */
#include "support/fake_account_service.h"

namespace tovalin::test {

FakeAccountService::FakeAccountService() {
    server_.route(kSendCode, [](const RecordedRequest&) { return envelope(200, "验证码已发送"); });
    // The handler keeps this, so the object must stay where it is while server_ can call it. The
    // counter rises before use, giving each login a new token.
    server_.route(kLogin, [this](const RecordedRequest&) {
        return envelope(200, "登录成功", login_data("tok-" + std::to_string(++logins_)));
    });
    server_.route(kLogout, [](const RecordedRequest&) { return envelope(200, "ok"); });
}

ScriptedReply FakeAccountService::envelope(int code, std::string msg, nlohmann::json data, int status) {
    nlohmann::json body = {{"code", code}, {"msg", std::move(msg)}};
    // Null data leaves the key out instead of sending "data": null.
    if (!data.is_null()) body["data"] = std::move(data);
    return ScriptedReply::json(std::move(body), status);
}

nlohmann::json FakeAccountService::login_data(std::string token, nlohmann::json user_info) {
    return {{"token", std::move(token)}, {"token_type", "Bearer"}, {"user_info", std::move(user_info)}};
}

std::vector<RecordedRequest> FakeAccountService::requests(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests()) {
        if (r.path == path) out.push_back(std::move(r));
    }
    return out;
}

}  // namespace tovalin::test
