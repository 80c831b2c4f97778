#pragma once
// The IM platform layer's shared vocabulary: the records the API clients give, the message map the
// receivers hand to their callbacks, the error family, and the client contract that the Feishu, DingTalk
// and WeCom clients implement.

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "utils/terminal_text.h"

namespace tovalin::im::platform {

using ordered_json = nlohmann::ordered_json;

struct IMMessage {
    std::string id;
    std::string chat_id;
    std::string sender_id;  // "bot" for a message the client itself sent
    std::string content;
    std::string msg_type;
    std::string create_time;  // as the platform gives it, else local milliseconds as decimal text
    std::string root_id;
    std::string parent_id;
    ordered_json raw = ordered_json::object();
};

struct IMUser {
    std::string id;
    std::string name;
    std::string open_id;
    std::string union_id;
    std::string email;
    std::string mobile;
    std::string department;  // one department id written as text
    ordered_json raw = ordered_json::object();
};

struct IMChat {
    std::string id;
    std::string name;
    std::string chat_type;
    std::string description;
    long long member_count = 0;
    std::string owner_id;
    ordered_json raw = ordered_json::object();
};

struct IMFile {
    std::string key;
    std::string name;
    std::string file_type;
    long long size = 0;
    ordered_json raw = ordered_json::object();
};

// The message map a receiver hands to its callback. `fields` holds the keys the receiver fills ("id",
// "chat_id", "sender_id", "sender_name", "content", "msg_type", "create_time", "root_id", "parent_id",
// "chat_type", "mentions", "platform", "raw"); keys a receiver does not fill are absent. `reply`, set
// only by receivers that answer through their own connection, answers this very message.
struct IMIncomingMessage {
    using ReplyFunction = std::function<boost::asio::awaitable<void>(std::string text, bool finish)>;

    ordered_json fields = ordered_json::object();
    ReplyFunction reply;

    bool contains(const std::string& key) const { return fields.contains(key); }
    // The text under `key`; empty when absent or not text.
    std::string text(const std::string& key) const {
        const auto it = fields.find(key);
        return it != fields.end() && it->is_string() ? it->get<std::string>() : std::string{};
    }
};

// A receiver's callback: a plain function, run where the receiver says, or an asynchronous one, awaited
// or spawned as the receiver's description says. Exactly one is set.
struct IncomingCallback {
    std::function<void(const IMIncomingMessage&)> plain;
    std::function<boost::asio::awaitable<void>(IMIncomingMessage)> async;

    bool is_async() const { return static_cast<bool>(async); }
    explicit operator bool() const { return plain || async; }
};

// ---- errors ------------------------------------------------------------------------------------------

class IMError : public std::runtime_error {
public:
    explicit IMError(std::string message, int code = 0, std::string platform = {})
        : std::runtime_error(message), message_(std::move(message)), code_(code), platform_(std::move(platform)) {}

    const std::string& message() const noexcept { return message_; }
    int code() const noexcept { return code_; }
    const std::string& platform() const noexcept { return platform_; }
    // A stable name of the kind, for logs and error texts ("IMError", "IMAuthError", ...).
    virtual const char* kind_name() const noexcept { return "IMError"; }

private:
    std::string message_;
    int code_;
    std::string platform_;
};

#define TOVALIN_IM_ERROR_KIND(Name)                        \
    class Name : public IMError {                          \
    public:                                                \
        using IMError::IMError;                            \
        const char* kind_name() const noexcept override {  \
            return #Name;                                  \
        }                                                  \
    }

TOVALIN_IM_ERROR_KIND(IMAuthError);         // credentials missing, token refused or invalid, permission missing
TOVALIN_IM_ERROR_KIND(IMNotFoundError);     // the message, user, member or other resource does not exist
TOVALIN_IM_ERROR_KIND(IMRateLimitError);    // the platform reports its rate limit
TOVALIN_IM_ERROR_KIND(IMWebhookOnlyError);  // an operation that needs app credentials, in webhook-only mode

#undef TOVALIN_IM_ERROR_KIND

// A platform's credentials are missing from its section of config.json: for a push connection
// (`std::invalid_argument`, "cli.credentials_missing.<platform>") or for an API client (`IMAuthError`,
// "cli.config_missing.<platform>"). The text is the log's (Chinese); a terminal command words it in its
// session's language from the configuration file's path.
class IMCredentialsMissing : public std::invalid_argument, public utils::TerminalWording {
public:
    IMCredentialsMissing(const std::string& message, const std::string& platform, const std::string& config_file)
        : std::invalid_argument(message),
          utils::TerminalWording("cli.credentials_missing." + platform, {{"file", config_file}}) {}
};
class IMConfigMissing : public IMAuthError, public utils::TerminalWording {
public:
    IMConfigMissing(const std::string& message, const std::string& platform, const std::string& config_file)
        : IMAuthError(message, 0, platform), utils::TerminalWording("cli.config_missing." + platform, {{"file", config_file}}) {}
};

// ---- the client contract -----------------------------------------------------------------------------

// An API client of one platform. Every operation runs on the caller's event loop. The defaults of the
// id kinds are each client's own, so a client states them in its own overloads; the contract's are
// "open_id", "chat_id", "open_id" and "stream".
class IMPlatform {
public:
    virtual ~IMPlatform() = default;

    virtual boost::asio::awaitable<IMMessage> send_message(std::string receive_id, std::string content,
                                                           std::string msg_type, std::string receive_id_type) = 0;
    virtual boost::asio::awaitable<IMMessage> reply_message(std::string message_id, std::string content,
                                                            std::string msg_type) = 0;
    virtual boost::asio::awaitable<IMMessage> get_message(std::string message_id) = 0;
    // `start_time` and `end_time` are optional Unix seconds as text (empty: not sent).
    virtual boost::asio::awaitable<std::vector<IMMessage>> list_messages(std::string container_id,
                                                                         std::string container_id_type, int page_size,
                                                                         std::string start_time,
                                                                         std::string end_time) = 0;
    virtual boost::asio::awaitable<IMChat> get_chat(std::string chat_id) = 0;
    virtual boost::asio::awaitable<std::vector<IMUser>> list_chat_members(std::string chat_id, int page_size) = 0;
    virtual boost::asio::awaitable<IMUser> get_user(std::string user_id, std::string id_type) = 0;
    virtual boost::asio::awaitable<std::vector<IMUser>> search_users(std::string query, int page_size) = 0;
    virtual boost::asio::awaitable<std::string> upload_image(std::string file_path) = 0;
    virtual boost::asio::awaitable<std::string> upload_file(std::string file_path, std::string file_type) = 0;
    virtual boost::asio::awaitable<std::string> download_file(std::string file_key, std::string save_path) = 0;

    // A valid access token (the channel adapters' health check); raises when none can be had.
    virtual boost::asio::awaitable<std::string> _get_token() = 0;
    // The platform's key ("feishu", "dingtalk", "wecom").
    virtual std::string platform_name() const = 0;
};

}  // namespace tovalin::im::platform
