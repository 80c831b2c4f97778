#pragma once
// The product's account service: one-time-code sign-in, the kept token and user record (in memory and
// in auth_token.json of the data folder), and sign-out. Requests run on whatever loop awaits them (the
// window's agent loop); the state is guarded, so the GUI thread may read it at any time.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "utils/http_client.h"

class QObject;

namespace tovalin::config {
class ConfigManager;
}

namespace tovalin::gui {

// (success, message)
using AuthResult = std::pair<bool, std::string>;

class AuthService {
public:
    static constexpr const char* kTokenFileName = "auth_token.json";

    // Loads a stored sign-in. The configuration (g_config when none) must be loaded: its data folder
    // is asked for first, and that failure reaches the caller.
    explicit AuthService(config::ConfigManager* config = nullptr);
    virtual ~AuthService();
    AuthService(const AuthService&) = delete;
    AuthService& operator=(const AuthService&) = delete;

    // `auth.base_url` without trailing "/", read anew each time; "" when it cannot be read.
    std::string base_url() const;
    bool is_logged_in() const;
    std::optional<std::string> token() const;
    std::string token_type() const;
    nlohmann::ordered_json user_info() const;
    // The first non-empty of nickname, email, phone and uid, as text; "" without one.
    std::string display_name() const;
    const std::filesystem::path& token_file() const { return token_file_; }

    virtual boost::asio::awaitable<AuthResult> send_verification_code(std::string account);
    // Throws std::runtime_error when a successful reply's data is neither empty nor an object.
    virtual boost::asio::awaitable<AuthResult> login(std::string account, std::string code);
    virtual boost::asio::awaitable<AuthResult> logout();
    // Forgets the sign-in and deletes the token file, without asking the service.
    virtual void clear_token();

    // The user record's display name (shared with the settings dialog's account card).
    static std::string display_name_of(const nlohmann::ordered_json& user_info);

protected:
    // For scripted services in tests: the token file lives in `data_dir`.
    AuthService(config::ConfigManager* config, std::filesystem::path data_dir);

private:
    std::shared_ptr<utils::HttpClient> client();
    void load_token_file();
    // Both with mutex_ held.
    void persist_locked();
    void remove_file_locked();
    void forget_locked();

    config::ConfigManager* config_;
    std::filesystem::path token_file_;
    mutable std::mutex mutex_;
    std::optional<std::string> token_;
    std::string token_type_ = "Bearer";
    nlohmann::ordered_json user_info_ = nlohmann::ordered_json::object();
    std::shared_ptr<utils::HttpClient> client_;
};

// Runs `request` on `executor` and hands its outcome to `done` on the GUI thread, unless `context` is
// gone by then. An error thrown by the request arrives as a failure with its text in `error`.
void run_account_request(boost::asio::any_io_executor executor, QObject* context,
                         std::function<boost::asio::awaitable<AuthResult>()> request,
                         std::function<void(AuthResult result, std::optional<std::string> error)> done);

}  // namespace tovalin::gui
