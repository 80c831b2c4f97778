#pragma once
// WeCom's server API as a self-built enterprise application uses it: application messages to members,
// departments and tags, messages into application group chats, member look-up and media, under an
// access token passed as the query parameter `access_token`. With only a group robot's webhook address
// it can send into that robot's group and nothing else (webhook-only mode).
//
// Settings come from the "im.wecom" section of config.json with the fall-backs WECOM_CORP_ID,
// WECOM_SECRET, WECOM_AGENT_ID, WECOM_WEBHOOK_URL and WECOM_BASE_URL (default https://qyapi.weixin.qq.com).
// The webhook address carries the robot's key: it never appears in an error text.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "middleware/im/im_platform/client_base.h"
#include "middleware/im/im_platform/platform_config.h"

namespace tovalin::im::platform {

class WecomPlatform : public PlatformClient {
public:
    static constexpr const char* kDefaultBaseUrl = "https://qyapi.weixin.qq.com";

    // Raises IMAuthError when neither a corp id nor a webhook address is configured.
    WecomPlatform();

    const std::string& corp_id() const { return corp_id_; }
    const std::string& agent_id() const { return agent_id_; }

    // `receive_id_type`: "touser", "toparty", "totag" or "chatid" (an application group chat).
    boost::asio::awaitable<IMMessage> send_message(std::string receive_id, std::string content,
                                                   std::string msg_type = "text",
                                                   std::string receive_id_type = "touser") override;
    boost::asio::awaitable<IMMessage> reply_message(std::string message_id, std::string content,
                                                    std::string msg_type = "text") override;
    // The platform has no reply: `message_id` is taken as the receiver id.
    boost::asio::awaitable<IMMessage> reply_message(std::string message_id, std::string content, std::string msg_type,
                                                    std::string receive_id_type);
    boost::asio::awaitable<IMMessage> get_message(std::string message_id) override;
    boost::asio::awaitable<std::vector<IMMessage>> list_messages(std::string container_id,
                                                                 std::string container_id_type = "chatid",
                                                                 int page_size = 20, std::string start_time = {},
                                                                 std::string end_time = {}) override;
    boost::asio::awaitable<IMChat> get_chat(std::string chat_id) override;
    boost::asio::awaitable<std::vector<IMUser>> list_chat_members(std::string chat_id, int page_size = 50) override;
    boost::asio::awaitable<IMUser> get_user(std::string user_id, std::string id_type = "userid") override;
    boost::asio::awaitable<std::vector<IMUser>> search_users(std::string query, int page_size = 10) override;
    boost::asio::awaitable<std::string> upload_image(std::string file_path) override;
    boost::asio::awaitable<std::string> upload_file(std::string file_path, std::string file_type = "file") override;
    boost::asio::awaitable<std::string> download_file(std::string file_key, std::string save_path) override;

    // The JSON body of an application message (POST /cgi-bin/message/send). Throws std::invalid_argument
    // when the agent id is not a whole number.
    ordered_json application_message(const std::string& receive_id, const std::string& content,
                                     const std::string& msg_type, const std::string& receive_id_type) const;
    // The JSON body of a group-chat message (POST /cgi-bin/appchat/send).
    static ordered_json group_chat_message(const std::string& chat_id, const std::string& content,
                                           const std::string& msg_type);
    static IMUser read_user(const ordered_json& record);

protected:
    boost::asio::awaitable<AccessToken> fetch_token() override;
    std::string webhook_only_message() const override;
    void authorize(ApiRequest& request, const std::string& token) const override;
    bool token_expired(const ordered_json& reply) const override;
    ordered_json check_reply(ordered_json reply) const override;

private:
    explicit WecomPlatform(const PlatformSection& section);
    boost::asio::awaitable<IMMessage> send_webhook(std::string content, std::string msg_type);
    // `text` with the webhook address, its key and the app secret masked.
    std::string without_secrets(std::string text) const;

    std::string corp_id_;
    std::string secret_;
    std::string agent_id_;
    std::string webhook_url_;
};

}  // namespace tovalin::im::platform
