#pragma once
// The Feishu (Lark) open platform's API client. With app credentials it calls the REST API under a
// tenant access token; with only a custom-robot webhook address it can send into that robot's group and
// nothing else (webhook-only mode).
//
// Settings come from the "im.feishu" section of config.json with the fall-backs FEISHU_APP_ID,
// FEISHU_APP_SECRET, FEISHU_WEBHOOK_URL and FEISHU_BASE_URL (default https://open.feishu.cn).

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "middleware/im/im_platform/client_base.h"
#include "middleware/im/im_platform/platform_config.h"

namespace tovalin::im::platform {

class FeishuPlatform : public PlatformClient {
public:
    static constexpr const char* kDefaultBaseUrl = "https://open.feishu.cn";
    // The platform's "token expired" code: the request is repeated once with a new token.
    static constexpr long long kTokenExpiredCode = 99991671;

    // Raises IMAuthError when neither an app id nor a webhook address is configured.
    FeishuPlatform();

    const std::string& app_id() const { return app_id_; }
    const std::string& webhook_url() const { return webhook_url_; }

    boost::asio::awaitable<IMMessage> send_message(std::string receive_id, std::string content,
                                                   std::string msg_type = "text",
                                                   std::string receive_id_type = "open_id") override;
    // send_message with the message's own identity (`uuid`, at most 50 characters): the platform sends
    // one message for every request that carries the same one within an hour. Empty: none.
    boost::asio::awaitable<IMMessage> send_message_once(std::string receive_id, std::string content, std::string msg_type,
                                                        std::string receive_id_type, std::string uuid);
    boost::asio::awaitable<IMMessage> reply_message(std::string message_id, std::string content,
                                                    std::string msg_type = "text") override;
    boost::asio::awaitable<IMMessage> get_message(std::string message_id) override;
    boost::asio::awaitable<std::vector<IMMessage>> list_messages(std::string container_id,
                                                                 std::string container_id_type = "chat_id",
                                                                 int page_size = 20, std::string start_time = {},
                                                                 std::string end_time = {}) override;
    boost::asio::awaitable<IMChat> get_chat(std::string chat_id) override;
    boost::asio::awaitable<std::vector<IMChat>> search_chats(std::string query, int page_size = 20);
    boost::asio::awaitable<std::vector<IMUser>> list_chat_members(std::string chat_id, int page_size = 50) override;
    boost::asio::awaitable<IMUser> get_user(std::string user_id, std::string id_type = "open_id") override;
    boost::asio::awaitable<std::vector<IMUser>> search_users(std::string query, int page_size = 10) override;
    boost::asio::awaitable<std::string> upload_image(std::string file_path) override;
    boost::asio::awaitable<std::string> upload_file(std::string file_path, std::string file_type = "stream") override;
    boost::asio::awaitable<std::string> download_file(std::string file_key, std::string save_path) override;

    // The "content" the platform expects for a message of `msg_type`: {"text": ...} for text, card JSON
    // written again for interactive, anything else unchanged.
    static std::string build_content(const std::string& content, const std::string& msg_type);
    // The platform's message, chat and user records.
    static IMMessage read_message(const ordered_json& record);
    static IMChat read_chat(const ordered_json& record);
    static IMUser read_user(const ordered_json& record);

protected:
    boost::asio::awaitable<AccessToken> fetch_token() override;
    std::string webhook_only_message() const override;
    void authorize(ApiRequest& request, const std::string& token) const override;
    bool token_expired(const ordered_json& reply) const override;
    ordered_json check_reply(ordered_json reply) const override;

private:
    explicit FeishuPlatform(const PlatformSection& section);
    boost::asio::awaitable<IMMessage> send_webhook(std::string content, std::string msg_type);

    std::string app_id_;
    std::string app_secret_;
    std::string webhook_url_;
};

}  // namespace tovalin::im::platform
