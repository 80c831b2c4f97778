/*
 * Sends and reads DingTalk messages, chats, users and files, turning the platform's JSON into the
 * shared IM types. An operation fills an ApiRequest and hands it to the inherited api_request,
 * which calls back into authorize, token_expired and check_reply here, and into fetch_token when a
 * token is needed. The read_ methods then convert the records and keep the source record in `raw`.
 * Without full app credentials but with a webhook address, send_message and reply_message post
 * through the robot webhook instead, while operations that go through api_request raise
 * IMWebhookOnlyError. Settings are fixed at construction; the token cache in the base class is the
 * state that changes between calls.
 */
#include "middleware/im/im_platform/record_fields.h"
#include "middleware/im/im_platform/dingtalk/dingtalk_platform.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>

#include "utils/digest.h"
#include "utils/net/url.h"
#include "utils/text.h"

namespace tovalin::im::platform {

namespace asio = boost::asio;
using net::path_segment;

namespace {

constexpr const char* kPlatform = "dingtalk";

using platform::member;

// False for anything that is not an object, so callers can test a reply of unknown shape without
// checking its type first.
bool has(const ordered_json& record, const char* key) { return record.is_object() && record.contains(key); }

// Text of a value: text as it is, numbers as decimal text, null or anything else empty.
std::string as_text(const ordered_json& v) {
    if (v.is_string()) return v.get<std::string>();
    // Numbers and booleans go through dump, giving "2" or "true". Strings are taken directly
    // above, because dump would put quotes around them.
    if (v.is_number() || v.is_boolean()) return v.dump();
    return {};
}

// The first of `keys` that the record has (present, whatever its value), as text. A fall-back applies
// only when the key before it is absent.
std::string first_of(const ordered_json& record, std::initializer_list<const char*> keys) {
    // With senderId null and senderStaffId "u1", the keys {senderId, senderStaffId} give an empty
    // text: the null is present, so the search stops there.
    for (const char* key : keys)
        if (has(record, key)) return as_text(member(record, key));
    return {};
}

// Anything but an array counts as an empty list, so the loops over reply lists simply do nothing.
// The elements are copied, so the result does not depend on the reply staying alive.
std::vector<ordered_json> list_of(const ordered_json& v) {
    if (!v.is_array()) return {};
    return std::vector<ordered_json>(v.begin(), v.end());
}

// Keeps a requested page size within an endpoint's limit: 500 with a cap of 100 gives 100, while
// 20 stays 20.
int capped(int page_size, int cap) { return std::min(page_size, cap); }

// Reads the system clock directly, not the client's replaceable one. It supplies the timestamp of
// the webhook signature.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string replace_all(std::string text, const std::string& what, const std::string& with) {
    // An empty search text is found at every position, so the loop below would keep inserting
    // without end. An unset setting passed as `what` therefore changes nothing.
    if (what.empty()) return text;
    // The search goes on behind the inserted text, so a replacement that contains `what` is not
    // replaced again.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

}  // namespace

DingTalkPlatform::DingTalkPlatform() : DingTalkPlatform(load_dingtalk_settings()) {}

// The base class is initialised before settings_, so its arguments are read from `settings` while
// it is still intact; the move happens afterwards. An app key or a webhook address is enough to
// pass the check below, and the base class decides from the same values whether the client is
// webhook-only.
DingTalkPlatform::DingTalkPlatform(DingTalkSettings settings)
    : PlatformClient(kPlatform, settings.base_url, !settings.app_key.empty(), !settings.app_secret.empty(),
                     !settings.webhook_url.empty()),
      settings_(std::move(settings)) {
    if (settings_.app_key.empty() && settings_.webhook_url.empty()) {
        throw IMConfigMissing("钉钉配置缺失：请在 " + settings_.config_file.string() +
                                  " 的 im.dingtalk 节填写 app_key + app_secret（完整模式）或 webhook_url（仅发送模式）",
                              kPlatform, settings_.config_file.string());
    }
}

// ---- the platform's parts of the shared request ------------------------------------------------------

asio::awaitable<AccessToken> DingTalkPlatform::fetch_token() {
    ordered_json body = {{"appKey", settings_.app_key}, {"appSecret", settings_.app_secret}};
    // Goes through post_json, because api_request would first ask for a token and so come back to
    // this method.
    const auto reply = co_await post_json(base_url() + "/v1.0/oauth2/accessToken", std::move(body), kTokenTimeout);
    const auto& token = member(reply, "accessToken");
    // A refusal with a 4xx status is not raised by post_json and ends up here, where the missing
    // token turns it into an IMAuthError quoting the reply.
    if (!token.is_string() || token.get<std::string>().empty())
        throw IMAuthError("钉钉 Token 获取失败：" + utils::json_dumps(reply), 0, kPlatform);
    AccessToken out;
    out.token = token.get<std::string>();
    // Without a numeric lifetime expires_in stays unset, and the base class assumes 7200 seconds.
    if (const auto& expire = member(reply, "expireIn"); expire.is_number()) out.expires_in = expire.get<double>();
    co_return out;
}

std::string DingTalkPlatform::webhook_only_message() const {
    return "Webhook 模式不支持此操作，请配置 DINGTALK_APP_KEY 和 DINGTALK_APP_SECRET";
}

void DingTalkPlatform::authorize(ApiRequest& request, const std::string& token) const {
    // The header is appended, not replaced, so this must run once per copy of a request; send_once
    // works on its own copy each time.
    request.headers.emplace_back("x-acs-dingtalk-access-token", token);
}

// api_request asks this before check_reply, which would otherwise raise the same code as a plain
// IMError and leave no chance to repeat the request.
bool DingTalkPlatform::token_expired(const ordered_json& reply) const {
    return as_text(member(reply, "code")) == kInvalidAuthentication;
}

// Recognises two forms of error: a non-zero errcode with errmsg, and a textual code with a
// message. An errcode of 0 is not yet a success, since the second form is still checked after it.
// A reply that is not an object is returned as it is.
ordered_json DingTalkPlatform::check_reply(ordered_json reply) const {
    if (!reply.is_object()) return reply;
    if (has(reply, "errcode")) {
        const auto& raw = member(reply, "errcode");
        long long errcode = 0;
        if (raw.is_number()) {
            errcode = raw.get<long long>();
        } else if (raw.is_string()) {
            try {
                // The code may arrive as text: "0" becomes 0 and passes, "42001" becomes 42001 and
                // raises IMAuthError like the number would.
                errcode = std::stoll(raw.get<std::string>());
            } catch (const std::exception&) {
                errcode = -1;  // a code that is no number is still an error
            }
        }
        if (errcode != 0) {
            const std::string errmsg = has(reply, "errmsg") ? as_text(member(reply, "errmsg")) : "unknown error";
            const int c = static_cast<int>(errcode);
            if (errcode == 40001 || errcode == 40014 || errcode == 42001)
                throw IMAuthError("钉钉 API 权限不足：" + errmsg, c, kPlatform);
            if (errcode == 40078) throw IMNotFoundError("资源不存在：" + errmsg, c, kPlatform);
            throw IMError("钉钉 API 错误 " + std::to_string(errcode) + "：" + errmsg, c, kPlatform);
        }
    }
    const std::string code = as_text(member(reply, "code"));
    // A code without a message is let through here; api_request still raises an IMError for it
    // when the HTTP status is 400 or above. The code may be a word, so it goes into the error text
    // and the numeric code stays 0.
    if (!code.empty() && code != "0" && has(reply, "message"))
        throw IMError("钉钉 API 错误 " + code + "：" + as_text(member(reply, "message")), 0, kPlatform);
    return reply;
}

// ---- message key and parameter, webhook ----------------------------------------------------------------

DingTalkRobotMessage DingTalkPlatform::robot_message(const std::string& content, const std::string& msg_type) {
    const auto sample_text = [&] { return DingTalkRobotMessage{"sampleText", utils::json_dumps(ordered_json{{"content", content}})}; };
    if (msg_type == "text" || msg_type == "sampleText") return sample_text();
    const auto parsed = utils::json_parse(content);
    if (msg_type == "markdown" || msg_type == "sampleMarkdown") {
        if (parsed) return {"sampleMarkdown", utils::json_dumps(*parsed)};
        // Markdown that does not parse as JSON is taken as the message body itself and gets a
        // default title.
        return {"sampleMarkdown", utils::json_dumps(ordered_json{{"title", "消息"}, {"text", content}})};
    }
    // Other message types need a JSON object as their parameter. Content that is none is sent as
    // plain text, so it still reaches the receiver.
    if (!parsed || !parsed->is_object()) return sample_text();
    ordered_json param = *parsed;
    std::string key = msg_type;
    // A msgKey inside the content overrides msg_type and is taken out of the parameter. Type
    // "card" with {"msgKey":"sampleLink","text":"a"} gives the key sampleLink and the parameter
    // {"text":"a"}. The key is copied before the erase, which invalidates `it`.
    if (const auto it = param.find("msgKey"); it != param.end()) {
        key = it->is_string() ? it->get<std::string>() : as_text(*it);
        param.erase(it);
    }
    return {key, utils::json_dumps(param)};
}

// The secret serves both as the HMAC key and as the second line of the signed text. The timestamp
// is turned into text once, because the signed value and the one in the address must be identical.
// Both parameters are appended with "&", so `url` must already contain a query. The 32-byte digest
// makes 44 base64 characters ending in "=", which appears as %3D in the address.
std::string DingTalkPlatform::signed_webhook_url(const std::string& url, const std::string& secret, std::int64_t timestamp_ms) {
    const std::string timestamp = std::to_string(timestamp_ms);
    const std::string sign = utils::base64_encode(utils::hmac_sha256(secret, timestamp + "\n" + secret));
    // "/" stays as it is; "+" and "=" are encoded.
    const std::string encoded = replace_all(net::percent_encode(sign), "%2F", "/");
    return url + "&timestamp=" + timestamp + "&sign=" + encoded;
}

std::string DingTalkPlatform::without_webhook_secrets(std::string text) const {
    // The whole address has to be replaced first. Were its query replaced before it, the full
    // address would no longer match and its remainder would stay in the text.
    text = replace_all(std::move(text), settings_.webhook_url, "<webhook address>");
    // Pieces of the address (its query with the token) may be quoted on their own.
    const auto q = settings_.webhook_url.find('?');
    // For an address ending in "?" the piece is empty, and replace_all leaves the text alone.
    if (q != std::string::npos) text = replace_all(std::move(text), settings_.webhook_url.substr(q + 1), "<webhook query>");
    if (!settings_.webhook_secret.empty()) text = replace_all(std::move(text), settings_.webhook_secret, "<secret>");
    return text;
}

// Posts to the configured webhook without an access token. The address itself determines the
// receiver, so there is no receive_id, and the returned message has neither id nor chat_id filled
// in. Types other than the two markdown names are sent as text.
asio::awaitable<IMMessage> DingTalkPlatform::send_webhook(std::string content, std::string msg_type) {
    std::string url = settings_.webhook_url;
    if (!settings_.webhook_secret.empty()) url = signed_webhook_url(url, settings_.webhook_secret, now_ms());
    ordered_json payload;
    if (msg_type == "sampleMarkdown" || msg_type == "markdown") {
        payload = {{"msgtype", "markdown"}, {"markdown", {{"title", "消息"}, {"text", content}}}};
    } else {
        payload = {{"msgtype", "text"}, {"text", {{"content", content}}}};
    }
    ordered_json reply;
    std::optional<net::HttpError> failure;
    try {
        // The robot's webhook knows no identity: a send goes on a connection of its own.
        reply = co_await post_json(std::move(url), std::move(payload), kWebhookTimeout, {}, /*fresh_connection=*/true);
    } catch (const net::HttpError& e) {
        failure = e;
    }
    // The transfer's own text may quote the address, token and signature included.
    if (failure) throw net::HttpError(failure->kind(), without_webhook_secrets(failure->what()), failure->phase());
    long long errcode = 0;
    // An errcode that is neither a number nor text counts as 0, a success. As text only "0" is a
    // success; every other text becomes -1.
    if (const auto& v = member(reply, "errcode"); v.is_number()) errcode = v.get<long long>();
    else if (v.is_string()) errcode = v.get<std::string>() == "0" ? 0 : -1;
    if (errcode != 0) throw IMError("Webhook 发送失败：" + as_text(member(reply, "errmsg")), 0, kPlatform);
    IMMessage sent;
    sent.sender_id = "bot";
    sent.content = std::move(content);
    sent.msg_type = std::move(msg_type);
    sent.create_time = now_millis_text();
    co_return sent;
}

// ---- operations ------------------------------------------------------------------------------------------

asio::awaitable<IMMessage> DingTalkPlatform::send_message(std::string receive_id, std::string content,
                                                          std::string msg_type, std::string receive_id_type) {
    // The receiver and its type play no part in webhook mode. Checking this first matters, because
    // api_request would raise IMWebhookOnlyError.
    if (webhook_only()) co_return co_await send_webhook(std::move(content), std::move(msg_type));
    const auto robot = robot_message(content, msg_type);
    ApiRequest request;
    request.method = "POST";
    // Only the type openConversationId selects the group endpoint; every other value is treated as
    // a user id for a direct message.
    if (receive_id_type == "openConversationId") {
        request.path = "/v1.0/robot/groupMessages/send";
        request.json = ordered_json{{"robotCode", settings_.app_key},
                                    {"openConversationId", receive_id},
                                    {"msgKey", robot.msg_key},
                                    {"msgParam", robot.msg_param}};
    } else {
        request.path = "/v1.0/robot/oToMessages/batchSend";
        request.json = ordered_json{{"robotCode", settings_.app_key},
                                    {"userIds", ordered_json::array({receive_id})},
                                    {"msgKey", robot.msg_key},
                                    {"msgParam", robot.msg_param}};
    }
    // Robot messages carry no identity the platform drops a repeat by.
    request.fresh_connection = true;
    auto reply = co_await api_request(std::move(request));
    IMMessage sent;
    // The id is read before `reply` is moved into sent.raw further down. The message keeps the
    // caller's own content and msg_type, not the converted msgKey and msgParam.
    sent.id = as_text(member(reply, "processQueryKey"));
    sent.chat_id = std::move(receive_id);
    sent.sender_id = "bot";
    sent.content = std::move(content);
    sent.msg_type = std::move(msg_type);
    sent.create_time = now_millis_text();
    sent.raw = reply.is_object() ? std::move(reply) : ordered_json::object();
    co_return sent;
}

asio::awaitable<IMMessage> DingTalkPlatform::reply_message(std::string message_id, std::string content, std::string msg_type) {
    // The first argument is used as an openConversationId, so the caller has to pass the id of a
    // group conversation. The reply goes out as an ordinary group message, or through the webhook
    // in webhook-only mode.
    co_return co_await send_message(std::move(message_id), std::move(content), std::move(msg_type), "openConversationId");
}

asio::awaitable<IMMessage> DingTalkPlatform::get_message(std::string message_id) {
    throw IMError("钉钉 API 不支持直接按 message_id 获取消息", 0, kPlatform);
    // Not reached, but the co_return makes this a coroutine, so the error is raised when the
    // result is awaited and not at the call itself.
    co_return IMMessage{};
}

asio::awaitable<std::vector<IMMessage>> DingTalkPlatform::list_messages(std::string container_id, std::string container_id_type,
                                                                       int page_size, std::string start_time,
                                                                       std::string end_time) {
    ordered_json body = {{"openConversationId", container_id}, {"maxResults", capped(page_size, 100)}};
    // Each time limit is sent only when given; an empty text leaves that side of the range open.
    if (!start_time.empty()) body["queryStartTime"] = start_time;
    if (!end_time.empty()) body["queryEndTime"] = end_time;
    ApiRequest request;
    request.method = "POST";
    request.path = "/v1.0/im/conversations/messages/query";
    request.json = std::move(body);
    const auto reply = co_await api_request(std::move(request));
    std::vector<IMMessage> out;
    // Taken once, so all records without a sendTime get the same time.
    const std::string now = now_millis_text();
    for (const auto& record : list_of(member(reply, "messageList"))) out.push_back(read_message(record, now));
    co_return out;
}

asio::awaitable<IMChat> DingTalkPlatform::get_chat(std::string chat_id) {
    ApiRequest request;
    request.method = "POST";
    request.path = "/v1.0/im/conversations/get";
    request.json = ordered_json{{"openConversationId", chat_id}};
    // The reply itself is the chat record here, with no wrapper around it, so it goes to read_chat
    // whole.
    co_return read_chat(co_await api_request(std::move(request)));
}

asio::awaitable<std::vector<IMChat>> DingTalkPlatform::search_chats(std::string query, int page_size) {
    throw IMError("钉钉 API 暂不支持群组搜索，请使用 openConversationId 直接访问", 0, kPlatform);
    // As in get_message, the co_return keeps this a coroutine and delays the error until the
    // await.
    co_return std::vector<IMChat>{};
}

asio::awaitable<std::vector<IMUser>> DingTalkPlatform::list_chat_members(std::string chat_id, int page_size) {
    ApiRequest request;
    request.method = "POST";
    request.path = "/v1.0/im/conversations/members/query";
    request.json = ordered_json{{"openConversationId", chat_id}, {"maxResults", capped(page_size, 100)}};
    const auto reply = co_await api_request(std::move(request));
    std::vector<IMUser> out;
    for (const auto& item : list_of(member(reply, "memberInfoList"))) {
        // Member entries are read here and not by read_user: the name comes from `nick` alone, and
        // union_id, email and mobile stay unset.
        IMUser user;
        user.id = as_text(member(item, "staffId"));
        user.name = as_text(member(item, "nick"));
        user.open_id = as_text(member(item, "unionId"));
        user.raw = item.is_object() ? item : ordered_json::object();
        out.push_back(std::move(user));
    }
    co_return out;
}

asio::awaitable<IMUser> DingTalkPlatform::get_user(std::string user_id, std::string id_type) {
    ApiRequest request;
    // "me" has its own endpoint and uses the default GET method. The record may be wrapped in
    // "result" or be the reply itself; both are accepted.
    if (user_id == "me") {
        request.path = "/v1.0/contact/users/me";
        const auto reply = co_await api_request(std::move(request));
        co_return read_user(has(reply, "result") ? member(reply, "result") : reply);
    }
    request.method = "POST";
    request.path = "/v1.0/contact/users";
    request.json = ordered_json{{"staffIds", ordered_json::array({user_id})}};
    const auto reply = co_await api_request(std::move(request));
    const auto users = list_of(member(member(reply, "result"), "userList"));
    // The endpoint answers with a list even for one id, so an unknown user shows as an empty list
    // and not as an error of the platform. Raising here also guards the front() below.
    if (users.empty()) throw IMNotFoundError("用户不存在：" + user_id, 0, kPlatform);
    co_return read_user(users.front());
}

asio::awaitable<std::vector<IMUser>> DingTalkPlatform::search_users(std::string query, int page_size) {
    ApiRequest request;
    request.method = "POST";
    request.path = "/v1.0/contact/users/search";
    // The cap is 50 here, against 100 for messages and chat members.
    request.json = ordered_json{{"query", query}, {"maxResults", capped(page_size, 50)}};
    const auto reply = co_await api_request(std::move(request));
    std::vector<IMUser> out;
    // The users lie directly in "result", while get_user finds them one level deeper in
    // "userList".
    for (const auto& record : list_of(member(reply, "result"))) out.push_back(read_user(record));
    co_return out;
}

asio::awaitable<std::string> DingTalkPlatform::upload_image(std::string file_path) {
    ApiRequest request;
    request.method = "POST";
    request.path = "/v1.0/robot/mediaFiles/upload";
    request.query = {{"robotCode", settings_.app_key}, {"mediaType", "image"}};
    // No filename is given, so the upload carries the file's own name. The file is read only while
    // the request is being sent and must exist until this call completes.
    request.form_files.push_back(FormFile{"media", file_path, "image/jpeg"});
    const auto reply = co_await api_request(std::move(request));
    co_return as_text(member(reply, "mediaId"));
}

asio::awaitable<std::string> DingTalkPlatform::upload_file(std::string file_path, std::string file_type) {
    ApiRequest request;
    request.method = "POST";
    request.path = "/v1.0/robot/mediaFiles/upload";
    // file_type is passed on unchanged as the mediaType, so it has to be a value the platform
    // knows. The mediaId returned below is what identifies the uploaded file.
    request.query = {{"robotCode", settings_.app_key}, {"mediaType", file_type}};
    request.form_files.push_back(FormFile{"media", file_path, "application/octet-stream"});
    const auto reply = co_await api_request(std::move(request));
    co_return as_text(member(reply, "mediaId"));
}

asio::awaitable<std::string> DingTalkPlatform::download_file(std::string file_key, std::string save_path) {
    ApiRequest request;
    // The key goes through path_segment, since a "/" within it would otherwise split the path.
    request.path = "/v1.0/robot/mediaFiles/" + path_segment(file_key) + "/download";
    request.download_to = std::filesystem::path(save_path);
    // The result is only an empty object, as the body goes to the file. An error status raises
    // net::HttpStatusError, so save_path is returned only once the file is complete under that
    // name.
    co_await api_request(std::move(request));
    co_return save_path;
}

// ---- records ---------------------------------------------------------------------------------------------

IMMessage DingTalkPlatform::read_message(const ordered_json& record, const std::string& now_ms) {
    const ordered_json& body = has(record, "messageBody") ? member(record, "messageBody") : record;
    ordered_json content;
    // The content is looked for in messageBody, or in the record itself when there is none, and
    // after that in "text". So {"text":{"content":"hi"}} gives "hi".
    if (has(body, "content")) content = member(body, "content");
    else if (has(record, "text")) content = member(member(record, "text"), "content");
    IMMessage m;
    // Content may be an object again: {"content":"hi"} gives "hi", and an object without that key
    // is kept as JSON text so that nothing of it is lost.
    if (content.is_object()) m.content = content.contains("content") ? as_text(content["content"]) : utils::json_dumps(content);
    else m.content = as_text(content);
    m.id = as_text(member(record, "messageId"));
    m.chat_id = first_of(record, {"conversationId", "openConversationId"});
    m.sender_id = first_of(record, {"senderId", "senderStaffId"});
    m.msg_type = has(record, "messageType") ? as_text(member(record, "messageType")) : "text";
    m.create_time = has(record, "sendTime") ? as_text(member(record, "sendTime")) : now_ms;
    m.raw = record.is_object() ? record : ordered_json::object();
    return m;
}

IMChat DingTalkPlatform::read_chat(const ordered_json& record) {
    IMChat c;
    c.id = as_text(member(record, "openConversationId"));
    c.name = first_of(record, {"title", "name"});
    const auto& type = member(record, "conversationType");
    // Only the text "2" is read as a group; other values become p2p.
    c.chat_type = type.is_string() && type.get<std::string>() == "2" ? "group" : "p2p";
    c.description = as_text(member(record, "description"));
    // A count that is not a number leaves member_count at its default.
    if (const auto& count = member(record, "memberCount"); count.is_number()) c.member_count = count.get<long long>();
    c.owner_id = as_text(member(record, "ownerUserId"));
    c.raw = record.is_object() ? record : ordered_json::object();
    return c;
}

IMUser DingTalkPlatform::read_user(const ordered_json& record) {
    IMUser u;
    u.id = first_of(record, {"staffId", "userid"});
    u.name = first_of(record, {"name", "nick"});
    u.open_id = as_text(member(record, "unionId"));
    // Both ids are filled from unionId, so callers may use either field.
    u.union_id = u.open_id;
    u.email = first_of(record, {"email", "orgEmail"});
    u.mobile = as_text(member(record, "mobile"));
    // Only the first department is kept: a deptIdList of [7, 9] gives "7". The full list remains
    // available in `raw`.
    if (const auto& depts = member(record, "deptIdList"); depts.is_array() && !depts.empty()) u.department = as_text(depts.front());
    u.raw = record.is_object() ? record : ordered_json::object();
    return u;
}

}  // namespace tovalin::im::platform
