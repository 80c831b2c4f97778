/*
 * Carries out the IM operations against Feishu's HTTP API and turns the JSON replies into message,
 * chat and user records. Most operations fill an ApiRequest, pass it to api_request and read the
 * reply's `data`; fetch_token, authorize, token_expired and check_reply supply the platform's
 * steps of that shared request. Fetching a token and sending by webhook go through post_json
 * instead and judge the reply's code themselves. On both routes a reply without a code counts as
 * failed.
 */
#include "middleware/im/im_platform/record_fields.h"
#include "middleware/im/im_platform/feishu/feishu_platform.h"

#include <algorithm>
#include <filesystem>

#include "utils/net/http_status_error.h"
#include "utils/text.h"

namespace tovalin::im::platform {

namespace asio = boost::asio;
using net::path_segment;

namespace {

constexpr const char* kFeishuPlatform = "feishu";

using platform::member;
using platform::text_of;

// `data.<key>` as a list (missing or null: empty).
std::vector<ordered_json> items_of(const ordered_json& reply, const char* key) {
    const auto& list = member(member(reply, "data"), key);
    if (!list.is_array()) return {};
    return std::vector<ordered_json>(list.begin(), list.end());
}

// Reads a number leniently: 3.9 is cut to 3, and a missing field or a number written as text gives
// `fallback`. Status codes are read with -1, so that a missing code cannot pass for the 0 of
// success.
long long number_or(const ordered_json& record, const char* key, long long fallback) {
    const auto& v = member(record, key);
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
    if (v.is_number_float()) return static_cast<long long>(v.get<double>());
    return fallback;
}

// Limits the page size from above: 200 with a cap of 50 becomes "50", while 20 stays "20".
std::string capped_text(int page_size, int cap) { return std::to_string(std::min(page_size, cap)); }

}  // namespace

FeishuPlatform::FeishuPlatform() : FeishuPlatform(PlatformSection::load(kFeishuPlatform)) {}

// The base class is constructed before the members, so its flags are worked out from `section` and
// cannot use app_id_, app_secret_ or webhook_url_, which are not initialized yet.
FeishuPlatform::FeishuPlatform(const PlatformSection& section)
    : PlatformClient(kFeishuPlatform, section.value("base_url", "FEISHU_BASE_URL", kDefaultBaseUrl),
                     !section.value("app_id", "FEISHU_APP_ID").empty(),
                     !section.value("app_secret", "FEISHU_APP_SECRET").empty(),
                     !section.value("webhook_url", "FEISHU_WEBHOOK_URL").empty()),
      app_id_(section.value("app_id", "FEISHU_APP_ID")),
      app_secret_(section.value("app_secret", "FEISHU_APP_SECRET")),
      webhook_url_(section.value("webhook_url", "FEISHU_WEBHOOK_URL")) {
    // Either value is enough to construct the client; with neither there is no way to send, so
    // construction fails and names the config file to edit.
    if (app_id_.empty() && webhook_url_.empty()) {
        throw IMConfigMissing("飞书配置缺失：请在 " + section.config_file().string() +
                                  " 的 im.feishu 节填写 app_id + app_secret（完整模式）或 webhook_url（仅发送模式）",
                              kFeishuPlatform, section.config_file().string());
    }
}

// ---- the platform's parts of the shared request ------------------------------------------------------

asio::awaitable<AccessToken> FeishuPlatform::fetch_token() {
    ordered_json body = {{"app_id", app_id_}, {"app_secret", app_secret_}};
    const auto reply =
        co_await post_json(base_url() + "/open-apis/auth/v3/tenant_access_token/internal", std::move(body), kTokenTimeout);
    // This reply is judged here and not by check_reply, so that a failure of any code, a missing
    // one included, surfaces as IMAuthError.
    const long long code = number_or(reply, "code", -1);
    if (code != 0) {
        throw IMAuthError("飞书 Token 获取失败：" + text_of(reply, "msg"), static_cast<int>(code), kFeishuPlatform);
    }
    AccessToken token;
    token.token = text_of(reply, "tenant_access_token");
    // Without a numeric `expire` the token keeps AccessToken's own default lifetime.
    if (const auto& expire = member(reply, "expire"); expire.is_number()) token.expires_in = expire.get<double>();
    co_return token;
}

std::string FeishuPlatform::webhook_only_message() const {
    return "Webhook 模式不支持此操作，请配置 FEISHU_APP_ID 和 FEISHU_APP_SECRET";
}

void FeishuPlatform::authorize(ApiRequest& request, const std::string& token) const {
    request.headers.emplace_back("Authorization", "Bearer " + token);
}

// Singles out the one code that means expiry; turning failures into exceptions is left to
// check_reply.
bool FeishuPlatform::token_expired(const ordered_json& reply) const {
    return number_or(reply, "code", -1) == kTokenExpiredCode;
}

// Passes a reply with code 0 through and throws for the rest, choosing the exception type by code
// so that callers can tell the cases apart: 1300007 becomes IMNotFoundError, while an unlisted
// code such as 42 becomes a plain IMError with the number in its text.
ordered_json FeishuPlatform::check_reply(ordered_json reply) const {
    const long long code = number_or(reply, "code", -1);
    if (code == 0) return reply;
    const auto& msg_value = member(reply, "msg");
    const std::string msg = msg_value.is_string() ? msg_value.get<std::string>() : "unknown error";
    const int c = static_cast<int>(code);
    switch (code) {
        case 99991663:
        case 99991664:
        case 99991665:
            throw IMAuthError("飞书 API 权限不足：" + msg, c, kFeishuPlatform);
        case 1300007:
            throw IMNotFoundError("资源不存在：" + msg, c, kFeishuPlatform);
        case 99991400:
            throw IMRateLimitError("请求频率超限：" + msg, c, kFeishuPlatform);
        default:
            throw IMError("飞书 API 错误 " + std::to_string(code) + "：" + msg, c, kFeishuPlatform);
    }
}

// ---- records ---------------------------------------------------------------------------------------------

std::string FeishuPlatform::build_content(const std::string& content, const std::string& msg_type) {
    // The API takes `content` as JSON text inside a string, so plain text is wrapped: hi becomes
    // {"text":"hi"}, and the serializer escapes quotes and line breaks.
    if (msg_type == "text") return utils::json_dumps(ordered_json{{"text", content}});
    if (msg_type == "interactive") {
        // A card is parsed and written out again. One that does not parse falls through and goes
        // out unchanged, as do the other types, for which the caller must supply finished JSON
        // text.
        if (auto card = utils::json_parse(content)) return utils::json_dumps(*card);
    }
    return content;
}

IMMessage FeishuPlatform::read_message(const ordered_json& record) {
    IMMessage message;
    std::string content = text_of(member(record, "body"), "content");
    // Undoes the wrapping of build_content: {"text":"hi"} becomes hi. Content that is not a JSON
    // object with a `text` key stays as received, and a `text` that is not a string is kept as
    // JSON text.
    if (auto decoded = utils::json_parse(content); decoded && decoded->is_object() && decoded->contains("text")) {
        const auto& text = (*decoded)["text"];
        content = text.is_string() ? text.get<std::string>() : utils::json_dumps(text);
    }
    message.id = text_of(record, "message_id");
    message.chat_id = text_of(record, "chat_id");
    message.sender_id = text_of(member(record, "sender"), "id");
    message.content = std::move(content);
    message.msg_type = text_of(record, "msg_type");
    if (message.msg_type.empty()) message.msg_type = "text";
    message.create_time = text_of(record, "create_time");
    message.root_id = text_of(record, "root_id");
    message.parent_id = text_of(record, "parent_id");
    if (record.is_object()) message.raw = record;
    return message;
}

IMChat FeishuPlatform::read_chat(const ordered_json& record) {
    IMChat chat;
    chat.id = text_of(record, "chat_id");
    chat.name = text_of(record, "name");
    chat.chat_type = text_of(record, "chat_type");
    chat.description = text_of(record, "description");
    chat.member_count = number_or(record, "member_count", 0);
    chat.owner_id = text_of(record, "owner_id");
    if (record.is_object()) chat.raw = record;
    return chat;
}

IMUser FeishuPlatform::read_user(const ordered_json& record) {
    IMUser user;
    // The choice goes by the key's presence, not its value: a record with an empty `user_id` does
    // not fall back to `open_id`. The email below is chosen the same way.
    user.id = record.is_object() && record.contains("user_id") ? text_of(record, "user_id") : text_of(record, "open_id");
    user.name = text_of(record, "name");
    user.open_id = text_of(record, "open_id");
    user.union_id = text_of(record, "union_id");
    user.email = record.is_object() && record.contains("enterprise_email") ? text_of(record, "enterprise_email")
                                                                            : text_of(record, "email");
    user.mobile = text_of(record, "mobile");
    // Only the first department is kept, and an id that is not a string is stored as JSON text, so
    // 7 becomes "7". The full list remains in `raw`.
    if (const auto& departments = member(record, "department_ids"); departments.is_array() && !departments.empty()) {
        user.department = departments[0].is_string() ? departments[0].get<std::string>() : departments[0].dump();
    }
    if (record.is_object()) user.raw = record;
    return user;
}

// ---- operations ------------------------------------------------------------------------------------------

asio::awaitable<IMMessage> FeishuPlatform::send_message(std::string receive_id, std::string content,
                                                        std::string msg_type, std::string receive_id_type) {
    co_return co_await send_message_once(std::move(receive_id), std::move(content), std::move(msg_type),
                                         std::move(receive_id_type), std::string());
}

asio::awaitable<IMMessage> FeishuPlatform::send_message_once(std::string receive_id, std::string content, std::string msg_type,
                                                             std::string receive_id_type, std::string uuid) {
    // A webhook is bound to its own chat, so receive_id, receive_id_type and uuid go unused on
    // this path.
    if (webhook_only()) co_return co_await send_webhook(std::move(content), std::move(msg_type));
    ApiRequest request;
    request.method = "POST";
    request.path = "/open-apis/im/v1/messages";
    request.query = {{"receive_id_type", receive_id_type}};
    request.json = ordered_json{{"receive_id", receive_id}, {"msg_type", msg_type}, {"content", build_content(content, msg_type)}};
    // A uuid of more than 50 bytes is left out, not shortened; the message is still sent, but
    // without it.
    if (!uuid.empty() && uuid.size() <= 50) (*request.json)["uuid"] = uuid;
    const auto reply = co_await api_request(std::move(request));
    co_return read_message(member(reply, "data"));
}

asio::awaitable<IMMessage> FeishuPlatform::send_webhook(std::string content, std::string msg_type) {
    ordered_json payload;
    if (msg_type == "interactive") {
        // Here the card is a nested object, not a string as in send_message_once, and it has to
        // parse: invalid JSON throws before anything is sent. Any type but interactive goes out as
        // plain text.
        payload = {{"msg_type", "interactive"}, {"card", utils::json_parse_or_throw(content)}};
    } else {
        payload = {{"msg_type", "text"}, {"content", {{"text", content}}}};
    }
    const auto reply = co_await post_json(webhook_url_, std::move(payload), kWebhookTimeout);
    // The answer may carry `StatusCode` or `code`, and the first wins when both are there. With
    // neither, the status stays -1 and the send counts as failed; 0 and 200 both count as sent.
    long long status = -1;
    if (reply.is_object() && reply.contains("StatusCode")) status = number_or(reply, "StatusCode", -1);
    else if (reply.is_object() && reply.contains("code")) status = number_or(reply, "code", -1);
    if (status != 0 && status != 200) {
        std::string message = reply.is_object() && reply.contains("StatusMessage") ? text_of(reply, "StatusMessage")
                                                                                   : text_of(reply, "msg");
        throw IMError("Webhook 发送失败：" + message, 0, kFeishuPlatform);
    }
    // Built from what was sent, as no message details are read from the reply. `id` and `chat_id`
    // keep their defaults, so this record cannot be used as the target of reply_message.
    IMMessage sent;
    sent.sender_id = "bot";
    sent.content = std::move(content);
    sent.msg_type = std::move(msg_type);
    sent.create_time = now_millis_text();
    co_return sent;
}

asio::awaitable<IMMessage> FeishuPlatform::reply_message(std::string message_id, std::string content,
                                                         std::string msg_type) {
    // Unlike sending, replying has no webhook route, so the app credentials are required before a
    // request is built.
    require_app_credentials();
    ApiRequest request;
    request.method = "POST";
    request.path = "/open-apis/im/v1/messages/" + path_segment(message_id) + "/reply";
    request.json = ordered_json{{"msg_type", msg_type}, {"content", build_content(content, msg_type)}};
    const auto reply = co_await api_request(std::move(request));
    co_return read_message(member(reply, "data"));
}

asio::awaitable<IMMessage> FeishuPlatform::get_message(std::string message_id) {
    ApiRequest request;
    request.path = "/open-apis/im/v1/messages/" + path_segment(message_id);
    const auto reply = co_await api_request(std::move(request));
    const auto items = items_of(reply, "items");
    // A single message also arrives as a list, and a reply that passed as successful may still
    // hold none. The check has to precede front(), which is undefined on an empty vector.
    if (items.empty()) throw IMNotFoundError("消息不存在：" + message_id, 0, kFeishuPlatform);
    co_return read_message(items.front());
}

asio::awaitable<std::vector<IMMessage>> FeishuPlatform::list_messages(std::string container_id,
                                                                      std::string container_id_type, int page_size,
                                                                      std::string start_time, std::string end_time) {
    ApiRequest request;
    request.path = "/open-apis/im/v1/messages";
    // Asks for the newest messages first and reads one page only, so with page_size 200 the
    // request is for the latest 50.
    request.query = {{"container_id_type", container_id_type},
                     {"container_id", container_id},
                     {"page_size", capped_text(page_size, 50)},
                     {"sort_type", "ByCreateTimeDesc"}};
    // An empty bound is left out of the query, which keeps the range open on that side.
    if (!start_time.empty()) request.query.emplace_back("start_time", start_time);
    if (!end_time.empty()) request.query.emplace_back("end_time", end_time);
    const auto reply = co_await api_request(std::move(request));
    std::vector<IMMessage> messages;
    for (const auto& item : items_of(reply, "items")) messages.push_back(read_message(item));
    co_return messages;
}

asio::awaitable<IMChat> FeishuPlatform::get_chat(std::string chat_id) {
    ApiRequest request;
    request.path = "/open-apis/im/v1/chats/" + path_segment(chat_id);
    const auto reply = co_await api_request(std::move(request));
    co_return read_chat(member(reply, "data"));
}

asio::awaitable<std::vector<IMChat>> FeishuPlatform::search_chats(std::string query, int page_size) {
    ApiRequest request;
    request.path = "/open-apis/im/v1/chats";
    request.query = {{"search_key", query}, {"page_size", capped_text(page_size, 100)}};
    const auto reply = co_await api_request(std::move(request));
    std::vector<IMChat> chats;
    for (const auto& item : items_of(reply, "items")) chats.push_back(read_chat(item));
    co_return chats;
}

asio::awaitable<std::vector<IMUser>> FeishuPlatform::list_chat_members(std::string chat_id, int page_size) {
    ApiRequest request;
    request.path = "/open-apis/im/v1/chats/" + path_segment(chat_id) + "/members";
    request.query = {{"page_size", capped_text(page_size, 100)}};
    const auto reply = co_await api_request(std::move(request));
    std::vector<IMUser> members;
    // Member entries carry `member_id` and `member_id_type` in place of the fields read_user looks
    // for, so they are mapped here. `open_id` is filled only when the id is of that kind; email,
    // mobile and department keep their defaults.
    for (const auto& item : items_of(reply, "items")) {
        IMUser user;
        user.id = text_of(item, "member_id");
        user.name = text_of(item, "name");
        if (text_of(item, "member_id_type") == "open_id") user.open_id = user.id;
        if (item.is_object()) user.raw = item;
        members.push_back(std::move(user));
    }
    co_return members;
}

asio::awaitable<IMUser> FeishuPlatform::get_user(std::string user_id, std::string id_type) {
    ApiRequest request;
    request.path = "/open-apis/contact/v3/users/" + path_segment(user_id);
    // Tells the platform which kind of id stands in the path, so it has to match `user_id`.
    request.query = {{"user_id_type", id_type}};
    const auto reply = co_await api_request(std::move(request));
    co_return read_user(member(member(reply, "data"), "user"));
}

asio::awaitable<std::vector<IMUser>> FeishuPlatform::search_users(std::string query, int page_size) {
    ApiRequest request;
    request.path = "/open-apis/contact/v3/users/search";
    request.query = {{"query", query}, {"page_size", capped_text(page_size, 50)}};
    const auto reply = co_await api_request(std::move(request));
    std::vector<IMUser> users;
    // The list sits under `users` here, not under `items` as in the other list replies.
    for (const auto& item : items_of(reply, "users")) users.push_back(read_user(item));
    co_return users;
}

asio::awaitable<std::string> FeishuPlatform::upload_image(std::string file_path) {
    ApiRequest request;
    request.method = "POST";
    request.path = "/open-apis/im/v1/images";
    request.form_fields = {{"image_type", "message"}};
    request.form_files = {FormFile{.field = "image", .path = file_path}};
    const auto reply = co_await api_request(std::move(request));
    co_return text_of(member(reply, "data"), "image_key");
}

asio::awaitable<std::string> FeishuPlatform::upload_file(std::string file_path, std::string file_type) {
    ApiRequest request;
    request.method = "POST";
    request.path = "/open-apis/im/v1/files";
    // Only the last path component is sent as the name: /tmp/a/report.pdf becomes report.pdf.
    request.form_fields = {{"file_type", file_type},
                           {"file_name", std::filesystem::path(file_path).filename().string()}};
    request.form_files = {FormFile{.field = "file", .path = file_path}};
    const auto reply = co_await api_request(std::move(request));
    co_return text_of(member(reply, "data"), "file_key");
}

asio::awaitable<std::string> FeishuPlatform::download_file(std::string file_key, std::string save_path) {
    require_app_credentials();
    // The key is not inspected to see what it names: the image path is tried first, then the file
    // resource path. An HTTP status error or an IMError from the first attempt leads to the
    // second; other exceptions, and a failure of the second, reach the caller.
    bool as_image = true;
    try {
        ApiRequest image;
        image.path = "/open-apis/im/v1/images/" + path_segment(file_key);
        image.download_to = save_path;
        co_await api_request(std::move(image));
    } catch (const net::HttpStatusError&) {
        // C++ does not allow co_await inside a catch handler, so the handlers only set this flag
        // and the second request is made after them.
        as_image = false;
    } catch (const IMError& e) {
        // This error concerns the client's configuration and not the key, so another path would
        // not help; the bare throw keeps its exact type for the caller.
        if (dynamic_cast<const IMWebhookOnlyError*>(&e)) throw;
        as_image = false;
    }
    if (!as_image) {
        // Not an image (or not one the app may read): the same key as a file resource.
        ApiRequest resource;
        resource.path = "/open-apis/im/v1/resources/" + path_segment(file_key) + "/content";
        resource.query = {{"type", "file"}};
        resource.download_to = save_path;
        co_await api_request(std::move(resource));
    }
    co_return save_path;
}

}  // namespace tovalin::im::platform
