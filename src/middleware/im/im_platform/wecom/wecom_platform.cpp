/*
 * Turns calls on a chat client into WeCom HTTP requests and turns the JSON replies into messages,
 * chats and users. An operation builds an ApiRequest with a path, query and body, awaits
 * api_request, and reads the reply through text_of, read_chat or read_user. fetch_token,
 * authorize, token_expired and check_reply are the platform's own pieces of such a request:
 * getting a token, placing it, recognizing a stale one and turning an error code into an
 * exception. A webhook-only instance sends through post_json instead, and send_webhook tests the
 * errcode itself. The token and webhook addresses carry credentials, so error texts from those two
 * calls pass through without_secrets before they leave.
 */
#include "middleware/im/im_platform/record_fields.h"
#include "middleware/im/im_platform/wecom/wecom_platform.h"

#include <algorithm>
#include <stdexcept>

#include "utils/net/http_client.h"
#include "utils/text.h"

namespace tovalin::im::platform {

namespace asio = boost::asio;

namespace {

constexpr const char* kWecomPlatform = "wecom";

using platform::member;
using platform::text_of;

// A reply without a numeric errcode counts as success, because 0 is returned for it. A fractional
// number is cut to its whole part, so 40014.0 gives 40014.
long long errcode_of(const ordered_json& reply) {
    const auto& v = member(reply, "errcode");
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
    if (v.is_number_float()) return static_cast<long long>(v.get<double>());
    return 0;
}

// The agent id as the platform wants it, a whole number (0 when not set). Like int() of the text:
// white space around it and a sign are fine, anything else is refused.
long long agent_number(const std::string& agent_id) {
    // An unset id is told apart from a blank one: "" gives 0, while "  " is stripped to nothing
    // and refused below.
    if (agent_id.empty()) return 0;
    const std::string text = utils::py_strip(agent_id);
    // Skips one leading sign so that only digits may follow. " +1000002 " is stripped to
    // "+1000002", start is 1 and the result is 1000002; a lone "-" leaves start equal to the size
    // and is refused.
    std::size_t start = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (start >= text.size() || text.find_first_not_of("0123456789", start) != std::string::npos) {
        throw std::invalid_argument("invalid literal for int() with base 10: '" + agent_id + "'");
    }
    // The digits were checked above, so the remaining way for stoll to fail is a number too large
    // for long long, which becomes the same exception type as the other refusals.
    try {
        return std::stoll(text);
    } catch (const std::out_of_range&) {
        throw std::invalid_argument("agent id out of range: '" + agent_id + "'");
    }
}

// The body members of a message kind shared by application and group-chat messages; false for kinds
// those do not share.
bool common_kind(ordered_json& body, const std::string& content, const std::string& msg_type) {
    if (msg_type == "markdown") {
        body["msgtype"] = "markdown";
        body["markdown"] = {{"content", content}};
    } else if (msg_type == "image") {
        body["msgtype"] = "image";
        body["image"] = {{"media_id", content}};
    } else if (msg_type == "file") {
        body["msgtype"] = "file";
        body["file"] = {{"media_id", content}};
    } else if (msg_type == "text") {
        body["msgtype"] = "text";
        body["text"] = {{"content", content}};
    } else {
        // The body is untouched on this path, so a caller can try again with "text" on the same
        // object.
        return false;
    }
    return true;
}

// Content that parses as JSON is taken as the articles themselves: an array as it stands, a single
// value wrapped in an array. Content that does not parse becomes the description of one article
// with a fixed title and no link.
ordered_json news_articles(const std::string& content) {
    if (auto decoded = utils::json_parse(content)) {
        if (decoded->is_array()) return *decoded;
        return ordered_json::array({*decoded});
    }
    return ordered_json::array({ordered_json{{"title", "消息"}, {"description", content}, {"url", ""}}});
}

// Accepts the chat either nested under chat_info or as the reply itself. raw keeps the record that
// was chosen, not the whole reply, which is why list_chat_members can look up memberlist directly
// in it.
IMChat read_chat(const ordered_json& reply, const std::string& asked_id) {
    const auto& info = member(reply, "chat_info");
    const ordered_json& record = info.is_object() ? info : reply;
    IMChat chat;
    chat.id = text_of(record, "chatid");
    // The requested id stands in only when the reply has no chatid of string type; an empty string
    // sent by the platform stays empty.
    if (chat.id.empty() && !member(record, "chatid").is_string()) chat.id = asked_id;
    chat.name = text_of(record, "name");
    chat.chat_type = "group";
    chat.description = text_of(record, "owner");
    const auto& members = member(record, "memberlist");
    // The count comes from the member list in this record, and is 0 when the list is absent or not
    // an array.
    chat.member_count = members.is_array() ? static_cast<long long>(members.size()) : 0;
    chat.owner_id = text_of(record, "owner");
    chat.raw = record;
    return chat;
}

}  // namespace

// Loads the "wecom" section and delegates, so the configuration check of the other constructor
// applies here too.
WecomPlatform::WecomPlatform() : WecomPlatform(PlatformSection::load(kWecomPlatform)) {}

// The base class gets the settings only as three flags, telling whether corp id, secret and
// webhook address are present; the values themselves stay in this class. They are read from the
// section again for the members, since the base is initialized before them.
WecomPlatform::WecomPlatform(const PlatformSection& section)
    : PlatformClient(kWecomPlatform, section.value("base_url", "WECOM_BASE_URL", kDefaultBaseUrl),
                     !section.value("corp_id", "WECOM_CORP_ID").empty(), !section.value("secret", "WECOM_SECRET").empty(),
                     !section.value("webhook_url", "WECOM_WEBHOOK_URL").empty()),
      corp_id_(section.value("corp_id", "WECOM_CORP_ID")),
      secret_(section.value("secret", "WECOM_SECRET")),
      agent_id_(section.value("agent_id", "WECOM_AGENT_ID")),
      webhook_url_(section.value("webhook_url", "WECOM_WEBHOOK_URL")) {
    // Either a corp id or a webhook address is enough to construct the client; with both empty it
    // throws, naming the configuration file to edit.
    if (corp_id_.empty() && webhook_url_.empty()) {
        throw IMConfigMissing("企业微信配置缺失：请在 " + section.config_file().string() +
                                  " 的 im.wecom 节填写 corp_id + secret + agent_id（完整模式）或 webhook_url（仅发送模式）",
                              kWecomPlatform, section.config_file().string());
    }
}

// ---- the platform's parts of the shared request ----------------------------------------------------------

asio::awaitable<AccessToken> WecomPlatform::fetch_token() {
    net::HttpRequest http;
    http.url = net::with_query(base_url() + "/cgi-bin/gettoken", {{"corpid", corp_id_}, {"corpsecret", secret_}});
    http.total_timeout = kTokenTimeout;
    http.idle_timeout = kTokenTimeout;
    // The corp secret travels in the query string, so a redirect must not lead the request to
    // another origin.
    http.same_origin_redirects_only = true;
    net::HttpResponse response;
    try {
        response = co_await net::request(std::move(http));
    } catch (const net::HttpError& e) {
        // The address holds the secret and may appear in the error text. Kind and phase are
        // carried over, so callers can still tell the failures apart after the text is masked.
        throw net::HttpError(e.kind(), without_secrets(e.what()), e.phase());
    }
    // The HTTP status is judged before the body is decoded and its errcode read.
    raise_if_passing_status(response);
    const auto reply = decode_reply(response);
    const long long code = errcode_of(reply);
    if (code != 0) {
        throw IMAuthError("企业微信 Token 获取失败：" + text_of(reply, "errmsg") + " (code=" + std::to_string(code) + ")",
                          static_cast<int>(code), kWecomPlatform);
    }
    AccessToken token;
    token.token = text_of(reply, "access_token");
    // Without a numeric expires_in the token keeps the default lifetime of AccessToken.
    if (const auto& lifetime = member(reply, "expires_in"); lifetime.is_number()) token.expires_in = lifetime.get<double>();
    co_return token;
}

std::string WecomPlatform::webhook_only_message() const { return "Webhook 模式不支持此操作，请配置 corp_id 和 secret"; }

// The token goes in as the first query parameter, not as a header, so the final address of an
// authorized request contains it.
void WecomPlatform::authorize(ApiRequest& request, const std::string& token) const {
    request.query.insert(request.query.begin(), {"access_token", token});
}

// Names the codes that mean the token itself is stale. 40013 is left out, although check_reply
// reports it as an authentication error as well.
bool WecomPlatform::token_expired(const ordered_json& reply) const {
    const long long code = errcode_of(reply);
    return code == 40014 || code == 42001;
}

// Hands a successful reply back unchanged and throws for a nonzero errcode. A reply that is not an
// object has no errcode to judge and passes through.
ordered_json WecomPlatform::check_reply(ordered_json reply) const {
    if (!reply.is_object()) return reply;
    const long long code = errcode_of(reply);
    if (code == 0) return reply;
    const std::string msg = text_of(reply, "errmsg");
    const int c = static_cast<int>(code);
    // The exception type is what callers can branch on: authentication, missing member, or the
    // general error for the remaining codes, which also puts the number in its text.
    switch (code) {
        case 40013:
        case 40014:
        case 42001: throw IMAuthError("企业微信认证失败：" + msg, c, kWecomPlatform);
        case 46004: throw IMNotFoundError("成员不存在：" + msg, c, kWecomPlatform);
        default: throw IMError("企业微信 API 错误 " + std::to_string(code) + "：" + msg, c, kWecomPlatform);
    }
}

// Works on its own copy of the text and replaces the webhook address, its key and the corp secret
// wherever they occur.
std::string WecomPlatform::without_secrets(std::string text) const {
    auto mask = [&text](const std::string& secret, const std::string& shown) {
        // An empty search string is found at every position, so without this return the loop below
        // would insert text without end.
        if (secret.empty()) return;
        // The search resumes behind the inserted text, so a replacement that itself contains the
        // search string is not replaced again.
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + shown.size()))
            text.replace(at, secret.size(), shown);
    };
    if (!webhook_url_.empty()) {
        const auto q = webhook_url_.find('?');
        // The whole address is masked before the key alone: masking the key first would alter the
        // address in the text, and it would no longer match here.
        mask(webhook_url_, q == std::string::npos ? std::string("<webhook>") : webhook_url_.substr(0, q) + "?key=***");
        const auto key_at = webhook_url_.find("key=");
        if (key_at != std::string::npos) {
            std::string key = webhook_url_.substr(key_at + 4);
            // Cuts the key at the next parameter: "abcd1234&x=1" gives "abcd1234". Without an '&',
            // find returns npos and substr keeps the whole rest.
            key = key.substr(0, key.find('&'));
            // Masking needs at least four characters, since replacing a shorter run would also hit
            // ordinary words in the message.
            if (key.size() >= 4) mask(key, "***");
        }
    }
    if (secret_.size() >= 4) mask(secret_, "***");
    return text;
}

// ---- records -------------------------------------------------------------------------------------------------

ordered_json WecomPlatform::application_message(const std::string& receive_id, const std::string& content,
                                                const std::string& msg_type,
                                                const std::string& receive_id_type) const {
    ordered_json body = ordered_json::object();
    // The id type is itself the member name, so "touser" with id "u1" yields "touser": "u1".
    body[receive_id_type] = receive_id;
    // Throws std::invalid_argument for a malformed agent id, before any request is made.
    body["agentid"] = agent_number(agent_id_);
    body["safe"] = 0;
    if (msg_type == "news") {
        body["msgtype"] = "news";
        body["news"] = {{"articles", news_articles(content)}};
    } else if (!common_kind(body, content, msg_type)) {
        // A kind that is neither news nor shared is sent as plain text with the content unchanged.
        common_kind(body, content, "text");
    }
    return body;
}

// Addressed by chatid alone, with no agentid, so the agent setting is not parsed on this path.
ordered_json WecomPlatform::group_chat_message(const std::string& chat_id, const std::string& content,
                                               const std::string& msg_type) {
    ordered_json body = ordered_json::object();
    body["chatid"] = chat_id;
    body["safe"] = 0;
    // Group chats take no news: it goes as text, like every other kind they lack.
    if (!common_kind(body, content, msg_type)) common_kind(body, content, "text");
    return body;
}

IMUser WecomPlatform::read_user(const ordered_json& record) {
    IMUser user;
    user.id = text_of(record, "userid");
    user.name = text_of(record, "name");
    user.open_id = user.id;
    // An email member wins by being present, even when empty; biz_mail is read only when the
    // record has no such member.
    user.email = record.is_object() && record.contains("email") ? text_of(record, "email") : text_of(record, "biz_mail");
    user.mobile = text_of(record, "mobile");
    const auto& departments = member(record, "department");
    if (departments.is_array() && !departments.empty()) {
        const auto& first = departments.front();
        // Only the first department is kept, as text: [7, 12] gives "7". A string is taken
        // directly because dump would put quotes around it.
        user.department = first.is_string() ? first.get<std::string>() : first.dump();
    }
    user.raw = record;
    return user;
}

// ---- operations ------------------------------------------------------------------------------------------------

asio::awaitable<IMMessage> WecomPlatform::send_message(std::string receive_id, std::string content, std::string msg_type,
                                                      std::string receive_id_type) {
    // The webhook address already fixes where the message goes, so receive_id and receive_id_type
    // are dropped here.
    if (webhook_only()) co_return co_await send_webhook(std::move(content), std::move(msg_type));
    ApiRequest request;
    request.method = "POST";
    // "chatid" selects the group-chat endpoint; another type goes to the application endpoint and
    // becomes the name of the receiver member in its body.
    if (receive_id_type == "chatid") {
        request.path = "/cgi-bin/appchat/send";
        request.json = group_chat_message(receive_id, content, msg_type);
    } else {
        request.path = "/cgi-bin/message/send";
        request.json = application_message(receive_id, content, msg_type, receive_id_type);
    }
    // Application messages carry no identity the platform drops a repeat by.
    request.fresh_connection = true;
    auto reply = co_await api_request(std::move(request));
    IMMessage sent;
    sent.id = text_of(reply, "msgid");
    sent.chat_id = std::move(receive_id);
    sent.sender_id = "bot";
    // The parameters are moved only now, after the request body was built from them. msg_type
    // stays the kind that was asked for, even when the body fell back to text.
    sent.content = std::move(content);
    sent.msg_type = std::move(msg_type);
    sent.create_time = now_millis_text();
    sent.raw = std::move(reply);
    co_return sent;
}

// Only markdown keeps its kind; other kinds go out as text, with empty mention lists. The returned
// message has no id, chat id or raw reply.
asio::awaitable<IMMessage> WecomPlatform::send_webhook(std::string content, std::string msg_type) {
    ordered_json payload = ordered_json::object();
    if (msg_type == "markdown") {
        payload["msgtype"] = "markdown";
        payload["markdown"] = {{"content", content}};
    } else {
        payload["msgtype"] = "text";
        payload["text"] = {{"content", content},
                           {"mentioned_list", ordered_json::array()},
                           {"mentioned_mobile_list", ordered_json::array()}};
    }
    ordered_json reply;
    try {
        // The robot's webhook knows no identity: a send goes on a connection of its own.
        reply = co_await post_json(webhook_url_, std::move(payload), kWebhookTimeout, {}, /*fresh_connection=*/true);
    } catch (const net::HttpError& e) {
        // The webhook address includes its key, so the text is masked and the error rethrown with
        // the same kind and phase.
        throw net::HttpError(e.kind(), without_secrets(e.what()), e.phase());
    }
    if (errcode_of(reply) != 0) {
        throw IMError("企业微信 Webhook 发送失败：" + without_secrets(text_of(reply, "errmsg")), 0, kWecomPlatform);
    }
    IMMessage sent;
    sent.sender_id = "bot";
    sent.content = std::move(content);
    sent.msg_type = std::move(msg_type);
    sent.create_time = now_millis_text();
    co_return sent;
}

// Despite its name, message_id is used as the receiver: this form takes a user id and sends a new
// message to that user.
asio::awaitable<IMMessage> WecomPlatform::reply_message(std::string message_id, std::string content,
                                                       std::string msg_type) {
    co_return co_await reply_message(std::move(message_id), std::move(content), std::move(msg_type), "touser");
}

// As above, with the caller choosing what the id stands for; "chatid" makes the reply go to a
// group chat.
asio::awaitable<IMMessage> WecomPlatform::reply_message(std::string message_id, std::string content, std::string msg_type,
                                                       std::string receive_id_type) {
    co_return co_await send_message(std::move(message_id), std::move(content), std::move(msg_type),
                                    std::move(receive_id_type));
}

asio::awaitable<IMMessage> WecomPlatform::get_message(std::string) {
    throw IMError("企业微信 API 不支持直接按 message_id 获取消息", 0, kWecomPlatform);
    // Never reached, but it makes the function a coroutine: the exception then surfaces when the
    // result is awaited, not at the call.
    co_return IMMessage{};
}

// Fails on await like get_message, and keeps its co_return for the same reason.
asio::awaitable<std::vector<IMMessage>> WecomPlatform::list_messages(std::string, std::string, int, std::string,
                                                                    std::string) {
    throw IMError("企业微信 API 不支持获取历史消息列表", 0, kWecomPlatform);
    co_return std::vector<IMMessage>{};
}

asio::awaitable<IMChat> WecomPlatform::get_chat(std::string chat_id) {
    ApiRequest request;
    request.path = "/cgi-bin/appchat/get";
    request.query = {{"chatid", chat_id}};
    const auto reply = co_await api_request(std::move(request));
    // The requested id is passed along for replies that do not repeat it.
    co_return read_chat(reply, chat_id);
}

// Fetches the chat for its member ids, then looks the users up one after another, so the result
// keeps the order of the member list. A failure to get the chat itself reaches the caller.
asio::awaitable<std::vector<IMUser>> WecomPlatform::list_chat_members(std::string chat_id, int page_size) {
    const auto chat = co_await get_chat(chat_id);
    std::vector<std::string> ids;
    if (const auto& list = member(chat.raw, "memberlist"); list.is_array()) {
        // Members may be plain strings, objects with a userid, or numbers; entries of other types
        // are skipped.
        for (const auto& entry : list) {
            if (entry.is_string()) ids.push_back(entry.get<std::string>());
            else if (entry.is_object()) ids.push_back(text_of(entry, "userid"));
            else if (entry.is_number()) ids.push_back(entry.dump());
        }
    }
    // Cutting the ids before the lookups also limits the requests: 50 members with page_size 20
    // cost one chat request and 20 user lookups. A negative page_size means no limit, and 0 gives
    // an empty list.
    if (page_size >= 0 && ids.size() > static_cast<std::size_t>(page_size)) ids.resize(static_cast<std::size_t>(page_size));
    std::vector<IMUser> users;
    for (const auto& id : ids) {
        std::optional<IMUser> found;
        try {
            // A failed lookup leaves found empty, and that member is listed with the id as its
            // name, so one failure does not lose the rest.
            found = co_await get_user(id, "userid");
        } catch (const std::exception&) {
        }
        if (found) {
            users.push_back(std::move(*found));
        } else {
            IMUser placeholder;
            placeholder.id = id;
            placeholder.name = id;
            users.push_back(std::move(placeholder));
        }
    }
    co_return users;
}

// The second parameter, the id type, is ignored: the lookup is by userid. The reply itself is the
// user record, so raw also holds its errcode members.
asio::awaitable<IMUser> WecomPlatform::get_user(std::string user_id, std::string) {
    ApiRequest request;
    request.path = "/cgi-bin/user/get";
    request.query = {{"userid", user_id}};
    const auto reply = co_await api_request(std::move(request));
    co_return read_user(reply);
}

// The filtering happens here, not on the platform: the users of department 1 and those below it
// are fetched whole, then matched as a substring without regard to ASCII case. An empty query
// matches every record.
asio::awaitable<std::vector<IMUser>> WecomPlatform::search_users(std::string query, int page_size) {
    ApiRequest request;
    request.path = "/cgi-bin/user/list";
    request.query = {{"department_id", "1"}, {"fetch_child", "1"}};
    const auto reply = co_await api_request(std::move(request));
    const std::string wanted = utils::ascii_lower(query);
    std::vector<IMUser> out;
    if (const auto& list = member(reply, "userlist"); list.is_array()) {
        for (const auto& record : list) {
            // page_size bounds only the matches collected, not the size of the request; a negative
            // value means no limit.
            if (page_size >= 0 && out.size() >= static_cast<std::size_t>(page_size)) break;
            const std::string haystack =
                utils::ascii_lower(text_of(record, "name") + text_of(record, "userid") + text_of(record, "email"));
            if (haystack.find(wanted) != std::string::npos) out.push_back(read_user(record));
        }
    }
    co_return out;
}

// The returned media_id is what send_message expects as content for the "image" kind.
asio::awaitable<std::string> WecomPlatform::upload_image(std::string file_path) {
    ApiRequest request;
    request.method = "POST";
    request.path = "/cgi-bin/media/upload";
    request.query = {{"type", "image"}};
    request.form_files.push_back({"media", file_path, "image/jpeg"});
    const auto reply = co_await api_request(std::move(request));
    co_return text_of(reply, "media_id");
}

// file_type goes into the query unchanged as the media type. The returned media_id serves as
// content for a "file" message.
asio::awaitable<std::string> WecomPlatform::upload_file(std::string file_path, std::string file_type) {
    ApiRequest request;
    request.method = "POST";
    request.path = "/cgi-bin/media/upload";
    request.query = {{"type", file_type}};
    request.form_files.push_back({"media", file_path, "application/octet-stream"});
    const auto reply = co_await api_request(std::move(request));
    co_return text_of(reply, "media_id");
}

// file_key is a media_id as returned by the uploads. The reply value is not read; the path is
// returned as given once the request has finished without throwing.
asio::awaitable<std::string> WecomPlatform::download_file(std::string file_key, std::string save_path) {
    ApiRequest request;
    request.path = "/cgi-bin/media/get";
    request.query = {{"media_id", file_key}};
    request.download_to = save_path;
    co_await api_request(std::move(request));
    co_return save_path;
}

}  // namespace tovalin::im::platform
