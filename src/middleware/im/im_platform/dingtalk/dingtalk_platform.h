#pragma once
// DingTalk's open API client. With app credentials (the robot application's app key and secret) it
// sends robot messages and reads conversations, members and users under an access token; with only a
// custom-robot webhook address it can send into that robot's group, signing the address when a signing
// secret is set (webhook-only mode).
//
// Settings come from the "im.dingtalk" section of config.json with the fall-backs DINGTALK_APP_KEY,
// DINGTALK_APP_SECRET, DINGTALK_WEBHOOK_URL, DINGTALK_WEBHOOK_SECRET and DINGTALK_BASE_URL (default
// https://api.dingtalk.com). The app key is also the robot code of every robot call.
//
// The webhook address carries the robot's access token: it never appears in an error text this client
// raises, transport failures included.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "middleware/im/im_platform/client_base.h"
#include "middleware/im/im_platform/dingtalk/settings.h"

namespace tovalin::im::platform {

// The robot message key and its parameter (JSON text, non-ASCII written as it is).
struct DingTalkRobotMessage {
    std::string msg_key;
    std::string msg_param;
};

class DingTalkPlatform : public PlatformClient {
public:
    static constexpr const char* kInvalidAuthentication = "InvalidAuthentication";

    // Raises IMAuthError when neither an app key nor a webhook address is configured.
    DingTalkPlatform();

    const std::string& app_key() const { return settings_.app_key; }

    boost::asio::awaitable<IMMessage> send_message(std::string receive_id, std::string content,
                                                   std::string msg_type = "text",
                                                   std::string receive_id_type = "staffId") override;
    // A group message to the conversation `message_id`.
    boost::asio::awaitable<IMMessage> reply_message(std::string message_id, std::string content,
                                                    std::string msg_type = "text") override;
    // Always IMError: the platform has no look-up by message id.
    boost::asio::awaitable<IMMessage> get_message(std::string message_id) override;
    boost::asio::awaitable<std::vector<IMMessage>> list_messages(std::string container_id,
                                                                 std::string container_id_type = "openConversationId",
                                                                 int page_size = 20, std::string start_time = {},
                                                                 std::string end_time = {}) override;
    boost::asio::awaitable<IMChat> get_chat(std::string chat_id) override;
    // Always IMError: the platform has no group search.
    boost::asio::awaitable<std::vector<IMChat>> search_chats(std::string query, int page_size = 20);
    boost::asio::awaitable<std::vector<IMUser>> list_chat_members(std::string chat_id, int page_size = 50) override;
    boost::asio::awaitable<IMUser> get_user(std::string user_id, std::string id_type = "staffId") override;
    boost::asio::awaitable<std::vector<IMUser>> search_users(std::string query, int page_size = 10) override;
    boost::asio::awaitable<std::string> upload_image(std::string file_path) override;
    boost::asio::awaitable<std::string> upload_file(std::string file_path, std::string file_type = "file") override;
    boost::asio::awaitable<std::string> download_file(std::string file_key, std::string save_path) override;

    static DingTalkRobotMessage robot_message(const std::string& content, const std::string& msg_type);
    // The webhook address with "&timestamp=…&sign=…" appended: the signature is the Base64 HMAC-SHA256,
    // keyed with `secret`, of the timestamp, a line feed and the secret.
    static std::string signed_webhook_url(const std::string& url, const std::string& secret, std::int64_t timestamp_ms);
    static IMMessage read_message(const ordered_json& record, const std::string& now_ms);
    static IMChat read_chat(const ordered_json& record);
    static IMUser read_user(const ordered_json& record);

protected:
    boost::asio::awaitable<AccessToken> fetch_token() override;
    std::string webhook_only_message() const override;
    void authorize(ApiRequest& request, const std::string& token) const override;
    bool token_expired(const ordered_json& reply) const override;
    ordered_json check_reply(ordered_json reply) const override;

private:
    explicit DingTalkPlatform(DingTalkSettings settings);
    boost::asio::awaitable<IMMessage> send_webhook(std::string content, std::string msg_type);
    // `text` with the webhook address and its secrets masked.
    std::string without_webhook_secrets(std::string text) const;

    DingTalkSettings settings_;
};

}  // namespace tovalin::im::platform
