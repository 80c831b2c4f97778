/*
 * Answers a client's REST calls from tables in memory, so that tests can seed data, script
 * failures and read back what was sent. handle() is the server's fallback: a scripted reply wins,
 * then come the token and webhook routes, then the token check, then the routes that need a token.
 * Setters and getters run on the test's thread and handle() on the server's, so both take the one
 * mutex in State. What a request creates feeds later ones: a sent message can be listed, fetched
 * or replied to, and an uploaded file downloaded.
 */
#include "support/im/feishu_fake.h"

#include <algorithm>
#include <condition_variable>
#include <deque>

#include "support/multipart_form.h"
#include "utils/text.h"

namespace tovalin::test {

using ordered_json = nlohmann::ordered_json;

// The mutex guards all the other data here. It isn't recursive, so handle(), which holds it for a
// whole request, must not call the public methods that lock it again.
struct FeishuFake::State {
    mutable std::mutex mutex;
    // Notified when sent grows, and at no other change: a new wait on webhook_posts or uploads
    // would need a notify where those are filled.
    mutable std::condition_variable changed;
    // Empty leaves "expire" out of the token reply; it changes only what the reply states, since
    // tokens here end through expire_tokens() and not by time.
    std::optional<int> token_lifetime = 7200;
    int token_serial = 0;
    std::vector<std::string> live_tokens;
    // Kept apart from live_tokens so that a revoked token gets another error code than one that
    // was never issued.
    std::vector<std::string> expired_tokens;
    // Replies wait per exact path and are taken from the front, one a request. An emptied queue
    // stays in the map, so handle() also checks for empty.
    std::map<std::string, std::deque<ScriptedReply>> scripted;
    std::vector<ordered_json> messages;  // newest last
    std::vector<ordered_json> chats;
    std::map<std::string, std::vector<ordered_json>> members;
    std::vector<ordered_json> users;
    std::map<std::string, std::string> images;
    std::map<std::string, std::string> resources;
    std::vector<ordered_json> sent;
    std::vector<ordered_json> webhook_posts;
    std::vector<ordered_json> uploads;
    int message_serial = 0;
    int upload_serial = 0;
};

namespace {

// The platform's error form: the client sees both the HTTP status and the "code" in the body, and
// tests may set the two independently.
ScriptedReply api_error(long long code, std::string msg, int status = 400) {
    return ScriptedReply::json({{"code", code}, {"msg", std::move(msg)}}, status);
}

// Success is code 0 with the result under "data"; the token and webhook routes answer in other
// forms and so don't use this.
ScriptedReply ok(ordered_json data) {
    return ScriptedReply::json({{"code", 0}, {"msg", "success"}, {"data", std::move(data)}});
}

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

std::string millis_now() {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
}

// Turns "%41" into "A" and "+" into a space. A "%" with fewer than two characters after it is
// copied as it stands, while two characters that don't start with a hex digit make std::stoi
// throw.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else if (text[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Gives the most items a list may return. There is no page token: lists are cut at this size and
// still say has_more is false.
int page_size_of(const std::map<std::string, std::string>& query, int fallback) {
    const auto it = query.find("page_size");
    return it == query.end() ? fallback : std::stoi(it->second);
}

}  // namespace

FeishuFake::FeishuFake() : state_(std::make_unique<State>()) {
    // Set in the body, when state_ and server_ both exist. The handler keeps a plain this, which
    // is why the object can't be copied.
    server_.fallback([this](const RecordedRequest& request) { return handle(request); });
}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
FeishuFake::~FeishuFake() = default;

// Splits on "&" before decoding, so an encoded "%26" stays inside its value. For "/x?a=1&b&a=2"
// the result is a = "2" and b = "": the last of a repeated key wins and a key without "=" gets an
// empty value.
std::map<std::string, std::string> FeishuFake::query_of(const RecordedRequest& request) {
    std::map<std::string, std::string> out;
    const auto q = request.target.find('?');
    if (q == std::string::npos) return out;
    std::string_view rest = std::string_view(request.target).substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const auto pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        out[percent_decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return out;
}

void FeishuFake::set_token_lifetime(std::optional<int> seconds) {
    std::lock_guard lock(state_->mutex);
    state_->token_lifetime = seconds;
}

// Moves the tokens over rather than forgetting them. With tokens 1 and 2 issued, both now count as
// expired, and the next fetch issues number 3, which is live.
void FeishuFake::expire_tokens() {
    std::lock_guard lock(state_->mutex);
    for (auto& t : state_->live_tokens) state_->expired_tokens.push_back(t);
    state_->live_tokens.clear();
}

// Counts tokens issued, so fetches with wrong credentials and fetches answered by a scripted reply
// aren't in it.
int FeishuFake::token_fetches() const {
    std::lock_guard lock(state_->mutex);
    return state_->token_serial;
}

void FeishuFake::fail_next(const std::string& path, long long code, std::string msg, int status) {
    std::lock_guard lock(state_->mutex);
    state_->scripted[path].push_back(api_error(code, std::move(msg), status));
}

void FeishuFake::reply_next(const std::string& path, ordered_json body, int status) {
    std::lock_guard lock(state_->mutex);
    state_->scripted[path].push_back(ScriptedReply::json(std::move(body), status));
}

void FeishuFake::add_message(ordered_json record) {
    std::lock_guard lock(state_->mutex);
    state_->messages.push_back(std::move(record));
}
void FeishuFake::add_chat(ordered_json record) {
    std::lock_guard lock(state_->mutex);
    state_->chats.push_back(std::move(record));
}
void FeishuFake::add_member(const std::string& chat_id, ordered_json member) {
    std::lock_guard lock(state_->mutex);
    state_->members[chat_id].push_back(std::move(member));
}
void FeishuFake::add_user(ordered_json record) {
    std::lock_guard lock(state_->mutex);
    state_->users.push_back(std::move(record));
}
void FeishuFake::add_image(const std::string& key, std::string bytes) {
    std::lock_guard lock(state_->mutex);
    state_->images[key] = std::move(bytes);
}
void FeishuFake::add_resource(const std::string& key, std::string bytes) {
    std::lock_guard lock(state_->mutex);
    state_->resources[key] = std::move(bytes);
}

std::vector<ordered_json> FeishuFake::sent() const {
    std::lock_guard lock(state_->mutex);
    return state_->sent;
}

// Returns false when the time runs out first. The count covers all sends since construction, so a
// test that waits for one more must add to the earlier total.
bool FeishuFake::wait_for_sent(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->sent.size() >= count; });
}

std::vector<ordered_json> FeishuFake::webhook_posts() const {
    std::lock_guard lock(state_->mutex);
    return state_->webhook_posts;
}

std::vector<ordered_json> FeishuFake::uploads() const {
    std::lock_guard lock(state_->mutex);
    return state_->uploads;
}

ScriptedReply FeishuFake::handle(const RecordedRequest& request) {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    const std::string& path = request.path;

    // Comes before all routing, so a scripted request leaves no trace in the tables: a failed send
    // isn't in sent(), and the token route can be made to fail as well.
    if (auto it = s.scripted.find(path); it != s.scripted.end() && !it->second.empty()) {
        auto reply = std::move(it->second.front());
        it->second.pop_front();
        return reply;
    }

    // ---- unauthenticated routes ----
    if (path == "/open-apis/auth/v3/tenant_access_token/internal" && request.method == "POST") {
        const auto body = utils::json_parse(request.body);
        // Malformed JSON is answered like wrong credentials, and neither uses up a serial number.
        if (!body || body->value("app_id", "") != kAppId || body->value("app_secret", "") != kAppSecret) {
            return ScriptedReply::json({{"code", 10014}, {"msg", "app secret invalid"}});
        }
        // The serial makes each token distinct, so a test can tell a refreshed token from the one
        // before it.
        const std::string token = "fake-tenant-token-" + std::to_string(++s.token_serial);
        s.live_tokens.push_back(token);
        ordered_json reply = {{"code", 0}, {"msg", "ok"}, {"tenant_access_token", token}};
        if (s.token_lifetime) reply["expire"] = *s.token_lifetime;
        return ScriptedReply::json(reply);
    }
    if (path == kWebhookPath && request.method == "POST") {
        const auto body = utils::json_parse(request.body);
        // A body that isn't JSON gets a 400 and isn't recorded, so webhook_posts() holds parsed
        // bodies only.
        if (!body) return ScriptedReply::json({{"code", 9499}, {"msg", "Bad Request"}}, 400);
        s.webhook_posts.push_back(*body);
        return ScriptedReply::json({{"StatusCode", 0}, {"StatusMessage", "success"}, {"code", 0}, {"msg", "success"}});
    }

    // ---- token check ----
    const auto auth = request.header("Authorization").value_or("");
    // A missing header or another scheme leaves the token empty. Issued tokens are never empty, so
    // such a request ends at the "invalid access token" reply.
    const std::string token = starts_with(auth, "Bearer ") ? auth.substr(7) : "";
    if (std::find(s.expired_tokens.begin(), s.expired_tokens.end(), token) != s.expired_tokens.end()) {
        return api_error(99991671, "token expired", 400);
    }
    if (std::find(s.live_tokens.begin(), s.live_tokens.end(), token) == s.live_tokens.end()) {
        return api_error(99991663, "invalid access token", 400);
    }
    const auto query = query_of(request);

    // ---- messages ----
    constexpr std::string_view kMessages = "/open-apis/im/v1/messages";
    if (path == kMessages && request.method == "POST") {
        // An unreadable body counts as an empty object: the send still succeeds and is recorded,
        // with empty fields for the test to notice.
        auto body = utils::json_parse(request.body).value_or(ordered_json::object());
        const std::string type = query.count("receive_id_type") ? query.at("receive_id_type") : "";
        const std::string id = "om_" + std::to_string(++s.message_serial);
        // A send to anything but a chat id goes to a made-up chat for that receiver: receive_id
        // "ou_1" with type "open_id" is stored under "oc_p2p_ou_1", and a listing finds it by that
        // container_id.
        ordered_json record = {{"message_id", id},
                               {"chat_id", type == "chat_id" ? body.value("receive_id", "") : "oc_p2p_" + body.value("receive_id", "")},
                               {"sender", {{"id", kAppId}, {"id_type", "app_id"}, {"sender_type", "app"}}},
                               {"msg_type", body.value("msg_type", "")},
                               {"body", {{"content", body.value("content", "")}}},
                               {"create_time", millis_now()}};
        // Two views of one send are kept: messages holds the platform's record for later reads,
        // sent holds the client's own body with the type and new id added.
        s.messages.push_back(record);
        body["receive_id_type"] = type;
        body["message_id"] = id;
        s.sent.push_back(body);
        // The mutex is still held, so a waiting test goes on only once the reply is built, though
        // perhaps before the client has received it.
        s.changed.notify_all();
        return ok(record);
    }
    if (path == kMessages && request.method == "GET") {
        const std::string container = query.count("container_id") ? query.at("container_id") : "";
        const int limit = page_size_of(query, 20);
        const long long start = query.count("start_time") ? std::stoll(query.at("start_time")) : 0;
        const long long end = query.count("end_time") ? std::stoll(query.at("end_time")) : 0;
        ordered_json items = ordered_json::array();
        // Walks backwards to give the newest first. Newest means added last: create_time filters
        // the records but doesn't sort them.
        for (auto it = s.messages.rbegin(); it != s.messages.rend() && static_cast<int>(items.size()) < limit; ++it) {
            if (it->value("chat_id", "") != container) continue;
            // Records hold milliseconds and the query holds seconds, so the division drops the
            // fraction: 1700000000999 becomes 1700000000 and still matches end_time=1700000000.
            // Both bounds are inclusive, and 0 means no bound.
            const long long seconds = std::stoll(it->value("create_time", "0")) / 1000;
            if ((start && seconds < start) || (end && seconds > end)) continue;
            items.push_back(*it);
        }
        return ok({{"has_more", false}, {"items", items}});
    }
    if (starts_with(path, std::string(kMessages) + "/")) {
        std::string rest = path.substr(kMessages.size() + 1);
        // "/reply" is 6 characters: "om_3/reply" has 10 and is cut to "om_3". The size test
        // demands at least one character of id before the suffix.
        const bool is_reply = rest.size() > 6 && rest.ends_with("/reply");
        if (is_reply) rest.resize(rest.size() - 6);
        const std::string target = percent_decode(rest);
        if (is_reply && request.method == "POST") {
            auto body = utils::json_parse(request.body).value_or(ordered_json::object());
            std::string chat_id;
            // The reply joins the chat of the message it answers. An unknown target isn't refused:
            // the reply is stored with an empty chat_id.
            for (const auto& m : s.messages) {
                if (m.value("message_id", "") == target) chat_id = m.value("chat_id", "");
            }
            const std::string id = "om_" + std::to_string(++s.message_serial);
            ordered_json record = {{"message_id", id},
                                   {"chat_id", chat_id},
                                   {"parent_id", target},
                                   {"root_id", target},
                                   {"sender", {{"id", kAppId}, {"id_type", "app_id"}, {"sender_type", "app"}}},
                                   {"msg_type", body.value("msg_type", "")},
                                   {"body", {{"content", body.value("content", "")}}},
                                   {"create_time", millis_now()}};
            s.messages.push_back(record);
            body["reply_to"] = target;
            body["message_id"] = id;
            s.sent.push_back(body);
            s.changed.notify_all();
            return ok(record);
        }
        if (!is_reply && request.method == "GET") {
            ordered_json items = ordered_json::array();
            // An unknown id gives success with an empty list, not an error, unlike the chat and
            // user lookups below.
            for (const auto& m : s.messages) {
                if (m.value("message_id", "") == target) items.push_back(m);
            }
            return ok({{"items", items}});
        }
    }

    // ---- chats and members ----
    constexpr std::string_view kChats = "/open-apis/im/v1/chats";
    if (path == kChats && request.method == "GET") {
        const std::string key = query.count("search_key") ? query.at("search_key") : "";
        const int limit = page_size_of(query, 20);
        ordered_json items = ordered_json::array();
        for (const auto& c : s.chats) {
            if (static_cast<int>(items.size()) >= limit) break;
            // A case-sensitive substring match. An empty search_key is found in every name, so it
            // lists all chats up to the limit.
            if (c.value("name", "").find(key) != std::string::npos) items.push_back(c);
        }
        return ok({{"has_more", false}, {"items", items}});
    }
    if (starts_with(path, std::string(kChats) + "/") && request.method == "GET") {
        std::string rest = path.substr(kChats.size() + 1);
        const bool members = rest.ends_with("/members");
        // Cuts the 8 characters of "/members", so "oc_1/members" leaves "oc_1".
        if (members) rest.resize(rest.size() - 8);
        const std::string chat_id = percent_decode(rest);
        if (members) {
            const int limit = page_size_of(query, 20);
            ordered_json items = ordered_json::array();
            // Indexing creates an empty entry for an unknown chat, which therefore has no members
            // rather than an error. member_total below counts the whole list, even when the limit
            // cut the items.
            for (const auto& m : s.members[chat_id]) {
                if (static_cast<int>(items.size()) >= limit) break;
                items.push_back(m);
            }
            return ok({{"has_more", false}, {"items", items}, {"member_total", s.members[chat_id].size()}});
        }
        for (const auto& c : s.chats) {
            if (c.value("chat_id", "") == chat_id) return ok(c);
        }
        return api_error(1300007, "chat not found");
    }

    // ---- users ----
    constexpr std::string_view kUsers = "/open-apis/contact/v3/users/";
    // Must stand before the prefix route below, which would otherwise take "search" for a user id.
    if (path == std::string(kUsers) + "search" && request.method == "GET") {
        const std::string q = query.count("query") ? query.at("query") : "";
        const int limit = page_size_of(query, 20);
        ordered_json users = ordered_json::array();
        for (const auto& u : s.users) {
            if (static_cast<int>(users.size()) >= limit) break;
            if (u.value("name", "").find(q) != std::string::npos) users.push_back(u);
        }
        return ok({{"has_more", false}, {"users", users}});
    }
    if (starts_with(path, kUsers) && request.method == "GET") {
        const std::string id = percent_decode(path.substr(kUsers.size()));
        // The query names the record field to compare, so user_id_type=user_id looks the id up in
        // "user_id"; without it "open_id" is used.
        const std::string id_type = query.count("user_id_type") ? query.at("user_id_type") : "open_id";
        for (const auto& u : s.users) {
            if (u.value(id_type, "") == id) return ok({{"user", u}});
        }
        return api_error(1300007, "user not found");
    }

    // ---- uploads ----
    if ((path == "/open-apis/im/v1/images" || path == "/open-apis/im/v1/files") && request.method == "POST") {
        const bool image = path.ends_with("images");
        std::vector<FormPart> parts;
        try {
            // The parser throws on a body it can't split; catching it here turns that into an API
            // error the client can read.
            parts = parse_multipart_form(request.header("Content-Type").value_or(""), request.body);
        } catch (const std::exception& e) {
            return api_error(234001, std::string("bad form: ") + e.what());
        }
        ordered_json fields = ordered_json::object();
        ordered_json upload = {{"kind", image ? "image" : "file"}};
        for (const auto& part : parts) {
            if (part.filename) {
                // The file part must be named after the route, "image" or "file"; parts without a
                // filename are plain form fields and may have any name.
                if (part.name != (image ? "image" : "file")) return api_error(234001, "unexpected file field " + part.name);
                upload["filename"] = *part.filename;
                upload["content_type"] = part.content_type.value_or("");
                upload["data"] = part.data;
            } else {
                fields[part.name] = part.data;
            }
        }
        if (!upload.contains("data")) return api_error(234001, "no file part");
        // One serial serves both kinds, so an image and then a file get "img_v3_1" and
        // "file_v3_2". It is raised only after the checks, so a refused upload uses no number.
        const std::string key = (image ? "img_v3_" : "file_v3_") + std::to_string(++s.upload_serial);
        upload["key"] = key;
        upload["fields"] = fields;
        (image ? s.images : s.resources)[key] = upload["data"].get<std::string>();
        // The bytes were also stored under the new key just above, in the map that the download
        // routes read, so an upload can be fetched back.
        s.uploads.push_back(upload);
        return ok({{image ? "image_key" : "file_key", key}});
    }

    // ---- downloads ----
    constexpr std::string_view kImages = "/open-apis/im/v1/images/";
    if (starts_with(path, kImages) && request.method == "GET") {
        const auto it = s.images.find(percent_decode(path.substr(kImages.size())));
        if (it == s.images.end()) return api_error(234003, "image not found", 400);
        return ScriptedReply::text(it->second, 200, "application/octet-stream");
    }
    constexpr std::string_view kResources = "/open-apis/im/v1/resources/";
    if (starts_with(path, kResources) && path.ends_with("/content") && request.method == "GET") {
        // The key lies between the route prefix and the 8 characters of "/content".
        const std::string key = percent_decode(path.substr(kResources.size(), path.size() - kResources.size() - 8));
        const auto it = s.resources.find(key);
        // The "type" parameter is required, but its value isn't compared with anything; leaving it
        // out is answered like an unknown key.
        if (it == s.resources.end() || query.count("type") == 0) return api_error(234003, "resource not found", 404);
        return ScriptedReply::text(it->second, 200, "application/octet-stream");
    }

    // Also reached by a known path with the wrong method. The token check comes first, so an
    // unknown path without a live token gets the token error instead of this one.
    return ScriptedReply::json({{"code", 404}, {"msg", "no route for " + request.method + " " + path}}, 404);
}

}  // namespace tovalin::test
