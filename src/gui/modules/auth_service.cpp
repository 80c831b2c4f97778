/*
 * Signs a user in and out against an account service over HTTP and keeps the token and user record
 * both in memory and in a JSON file. Construction restores the file; login() replaces both copies,
 * while logout() and clear_token() drop both. The sign-in state is guarded by mutex_, which is not
 * held across a co_await, so one loop can await a request while another thread reads.
 * run_account_request() spawns such a request and queues its outcome to the application object's
 * thread.
 */
#include "gui/modules/auth_service.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <boost/asio/co_spawn.hpp>

#include "gui/i18n/i18n.h"
#include "middleware/config/config_manager.h"
#include "utils/file_io.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::gui {

namespace asio = boost::asio;
using nlohmann::ordered_json;

namespace {

auto auth_log() { return tovalin::get_logger("gui.auth_service"); }

// Null, false, zero and empty text, arrays and objects count as absent. A uid of 0 is therefore
// passed over, while the text "0" counts as present.
bool truthy(const ordered_json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v != 0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return true;
}

}  // namespace

AuthService::AuthService(config::ConfigManager* config)
    : AuthService(config, (config ? *config : config::g_config).get_data_dir()) {}

AuthService::AuthService(config::ConfigManager* config, std::filesystem::path data_dir)
    : config_(config ? config : &config::g_config), token_file_(std::move(data_dir) / kTokenFileName) {
    load_token_file();
}

AuthService::~AuthService() = default;

// Parses into locals and takes the lock only for the final moves, so a file that fails half way
// leaves the signed-out defaults untouched. A token that is neither null nor text rejects the
// whole file; a token_type or user_info of the wrong kind merely falls back to its default.
void AuthService::load_token_file() {
    std::error_code ec;
    if (!std::filesystem::exists(token_file_, ec)) return;
    try {
        std::string error;
        const auto text = utils::read_regular_file(token_file_, &error);
        if (!text) throw std::runtime_error(error);
        const ordered_json doc = utils::json_parse_or_throw(*text);
        if (!doc.is_object()) throw std::runtime_error("the token file holds no JSON object");
        std::optional<std::string> token;
        if (auto it = doc.find("token"); it != doc.end() && !it->is_null()) {
            if (!it->is_string()) throw std::runtime_error("token is not text");
            token = it->get<std::string>();
        }
        std::string type = "Bearer";
        if (auto it = doc.find("token_type"); it != doc.end() && it->is_string()) type = it->get<std::string>();
        ordered_json info = ordered_json::object();
        if (auto it = doc.find("user_info"); it != doc.end() && it->is_object()) info = *it;
        std::lock_guard lock(mutex_);
        token_ = std::move(token);
        token_type_ = std::move(type);
        user_info_ = std::move(info);
        auth_log()->info("[AuthService] Loaded persisted token");
    } catch (const std::exception& e) {
        auth_log()->warn("[AuthService] Failed to load token file: {}", e.what());
    }
}

std::string AuthService::base_url() const {
    try {
        std::string url = config_->auth().base_url;
        while (!url.empty() && url.back() == '/') url.pop_back();
        return url;
    } catch (const std::exception&) {
        return {};
    }
}

bool AuthService::is_logged_in() const {
    std::lock_guard lock(mutex_);
    return token_.has_value();
}

std::optional<std::string> AuthService::token() const {
    std::lock_guard lock(mutex_);
    return token_;
}

std::string AuthService::token_type() const {
    std::lock_guard lock(mutex_);
    return token_type_;
}

ordered_json AuthService::user_info() const {
    std::lock_guard lock(mutex_);
    return user_info_;
}

// A value that is not text is given in its JSON form: an empty nickname, no email, no phone and a
// numeric uid 42 yield "42".
std::string AuthService::display_name_of(const ordered_json& info) {
    if (!info.is_object()) return {};
    for (const char* key : {"nickname", "email", "phone", "uid"}) {
        const auto it = info.find(key);
        if (it == info.end() || !truthy(*it)) continue;
        return it->is_string() ? it->get<std::string>() : utils::json_dumps(*it);
    }
    return {};
}

std::string AuthService::display_name() const { return display_name_of(user_info()); }

// Makes a new HTTP client when the configured address differs from the one the kept client was
// built with, so a changed setting takes effect on the next request. The address is read before
// locking, which keeps configuration access out of mutex_.
std::shared_ptr<utils::HttpClient> AuthService::client() {
    const std::string url = base_url();
    std::lock_guard lock(mutex_);
    if (!client_ || client_->base_url() != url) client_ = std::make_shared<utils::HttpClient>(url);
    return client_;
}

asio::awaitable<AuthResult> AuthService::send_verification_code(std::string account) {
    // Without an account service there is nothing to ask: say so rather than the HTTP client's error.
    if (base_url().empty()) co_return AuthResult{false, t("auth.not_configured")};
    // Held in the coroutine frame, so the client outlives the suspended request even if client()
    // replaces client_ meanwhile.
    auto http = client();
    std::string path = "/api/v1/auth/send_verification_code";
    std::optional<ordered_json> body = ordered_json{{"account", account}};
    auto request = http->post(std::move(path), std::move(body), {});
    const auto reply = co_await std::move(request);
    co_return AuthResult{reply.success, reply.msg};
}

asio::awaitable<AuthResult> AuthService::login(std::string account, std::string code) {
    if (base_url().empty()) co_return AuthResult{false, t("auth.not_configured")};
    auto http = client();
    std::string path = "/api/v1/auth/login";
    std::optional<ordered_json> body = ordered_json{{"account", account}, {"code", code}};
    auto request = http->post(std::move(path), std::move(body), {});
    const auto reply = co_await std::move(request);
    if (reply.success) {
        ordered_json data = reply.data;
        // An empty data of whatever kind is taken as an empty object. Anything else that is not an
        // object throws here, before the kept sign-in is touched.
        if (!truthy(data)) data = ordered_json::object();
        if (!data.is_object()) throw std::runtime_error("登录响应的 data 不是对象");
        std::optional<std::string> token;
        if (auto it = data.find("token"); it != data.end() && !it->is_null()) {
            token = it->is_string() ? it->get<std::string>() : utils::json_dumps(*it);
        }
        std::string type = "Bearer";
        if (auto it = data.find("token_type"); it != data.end() && it->is_string()) type = it->get<std::string>();
        ordered_json info = ordered_json::object();
        if (auto it = data.find("user_info"); it != data.end() && it->is_object()) info = *it;
        // Nothing suspends from here on, so the lock is released on the thread that took it, and
        // readers see the three fields change together.
        std::lock_guard lock(mutex_);
        token_ = std::move(token);
        token_type_ = std::move(type);
        user_info_ = std::move(info);
        persist_locked();
    }
    co_return AuthResult{reply.success, reply.msg};
}

// Copies the token and its type under the lock and releases it before the request is awaited.
// Without a token no request is made and the local state is cleared all the same; a request that
// throws leaves the sign-in in place, because the exception passes the lines that forget it.
asio::awaitable<AuthResult> AuthService::logout() {
    std::optional<std::string> token;
    std::string type;
    {
        std::lock_guard lock(mutex_);
        token = token_;
        type = token_type_;
    }
    if (token && !token->empty()) {
        auto http = client();
        std::string path = "/api/v1/auth/logout";
        // With type "Bearer" and token "abc" the header value is "Bearer abc".
        net::HttpHeaders headers{{"authorization", type + " " + *token}};
        auto request = http->post(std::move(path), std::nullopt, std::move(headers));
        const auto reply = co_await std::move(request);
        auth_log()->info("[AuthService] logout: success={} msg={}", reply.success ? "True" : "False", reply.msg);
        // A refused sign-out keeps the sign-in. (A 401 has already signed out through AUTH_REQUIRED:
        // nothing is written back here.)
        if (!reply.success) co_return AuthResult{false, reply.msg};
    }
    std::lock_guard lock(mutex_);
    forget_locked();
    remove_file_locked();
    co_return AuthResult{true, ""};
}

void AuthService::clear_token() {
    std::lock_guard lock(mutex_);
    forget_locked();
    remove_file_locked();
    auth_log()->info("[AuthService] Token cleared due to 401");
}

void AuthService::forget_locked() {
    token_.reset();
    token_type_ = "Bearer";
    user_info_ = ordered_json::object();
}

// The caller holds mutex_. A failed write is logged and not passed on, so login() still succeeds
// and the sign-in lasts in memory for this run.
void AuthService::persist_locked() {
    try {
        std::filesystem::create_directories(token_file_.parent_path());
        ordered_json doc = ordered_json::object();
        doc["token"] = token_ ? ordered_json(*token_) : ordered_json(nullptr);
        doc["token_type"] = token_type_;
        doc["user_info"] = user_info_;
        // Owner-only and atomic: the file holds a credential.
        utils::write_private_atomic_or_throw(token_file_, utils::json_file_text(doc));
    } catch (const std::exception& e) {
        auth_log()->warn("[AuthService] Failed to persist token: {}", e.what());
    }
}

void AuthService::remove_file_locked() {
    std::error_code ec;
    // Looks at the link itself rather than its target, so a token file that is a dangling symlink
    // is still found and removed.
    if (!std::filesystem::exists(std::filesystem::symlink_status(token_file_, ec))) return;
    if (!std::filesystem::remove(token_file_, ec) && ec) {
        auth_log()->warn("[AuthService] Failed to remove token file: {}", ec.message());
    }
}

void run_account_request(asio::any_io_executor executor, QObject* context,
                         std::function<asio::awaitable<AuthResult>()> request,
                         std::function<void(AuthResult, std::optional<std::string>)> done) {
    // The guard is tested inside the queued call, since the context may be destroyed between the
    // end of the request and its delivery.
    QPointer<QObject> guard(context);
    auto deliver = [guard, done = std::move(done)](AuthResult result, std::optional<std::string> error) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard, done, result = std::move(result), error = std::move(error)]() {
                if (guard) done(result, error);
            },
            Qt::QueuedConnection);
    };
    // The request function moves into the spawned lambda, which co_spawn keeps for as long as the
    // coroutine runs. That matters because a coroutine lambda reaches its captures through the
    // lambda object.
    asio::co_spawn(
        executor,
        [request = std::move(request)]() -> asio::awaitable<AuthResult> { co_return co_await request(); },
        [deliver](std::exception_ptr e, AuthResult result) {
            if (!e) {
                deliver(std::move(result), std::nullopt);
                return;
            }
            // Stays as the text when the thrown object does not derive from std::exception. An
            // error is delivered twice over, in the failed result and as `error`, so `done` can
            // tell a thrown failure from a refusal by the service.
            std::string text = "unknown error";
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                text = ex.what();
            } catch (...) {
            }
            deliver(AuthResult{false, text}, text);
        });
}

}  // namespace tovalin::gui
