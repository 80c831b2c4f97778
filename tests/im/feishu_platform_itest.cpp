// The Feishu API client against a fake Feishu open platform on 127.0.0.1: the REST table, content
// building and reading, page-size caps, the error mapping, the expired-token retry, uploads, the
// download fall-back, webhook-only sending, and where its settings come from.

#include <filesystem>

#include <gtest/gtest.h>

#include "middleware/config/config_manager.h"
#include "middleware/im/im_platform/feishu/feishu_platform.h"
#include "middleware/im/im_platform/platform_factory.h"
#include "support/im/feishu_fake.h"
#include "support/run_async.h"
#include "support/temp_home.h"
#include "utils/net/http_status_error.h"
#include "utils/text.h"

namespace tovalin::im::platform {
namespace {

namespace fs = std::filesystem;
using test::FeishuFake;
using test::run_async;

// The client reads its settings when it is constructed. Each test therefore builds its own, after
// it has written the section or set the variables it wants, and the fixture holds just the fake
// platform.
class FeishuPlatformTest : public test::TempHome {
protected:
    void SetUp() override {
        // The variables fill in for empty settings, so one left in the developer's shell could
        // turn a test's client into another mode. IM_PLATFORM is cleared for the factory's
        // default.
        for (const char* name : {"FEISHU_APP_ID", "FEISHU_APP_SECRET", "FEISHU_WEBHOOK_URL", "FEISHU_BASE_URL", "IM_PLATFORM"})
            set_env(name, std::nullopt);
        // The trailing "/" is there on purpose: the first test expects base_url() without it.
        write_section({{"app_id", FeishuFake::kAppId}, {"app_secret", FeishuFake::kAppSecret}, {"base_url", fake.base_url() + "/"}});
    }
    // Writes the whole user config anew with just this section, so keys from an earlier call do
    // not linger.
    void write_section(const ordered_json& section) {
        test::write_file(config::g_config.user_config_path(), utils::json_dumps(ordered_json{{"im", {{"feishu", section}}}}));
    }
    // Searches from the newest request back, so earlier calls to the same path do not get in the
    // way. The path is compared without its query string.
    test::RecordedRequest last_request_to(const std::string& path) {
        // Works on a copy, so a request that arrives during the search cannot invalidate the
        // iterators.
        const auto all = fake.server().requests();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->path == path) return *it;
        }
        // FAIL() returns nothing and cannot be used in a function with a result. This records the
        // failure and lets the caller go on with an empty request.
        ADD_FAILURE() << "no request to " << path;
        return {};
    }

    FeishuFake fake;
};

// The content is taken as raw text and not built here, so a test can also store something that is
// no JSON.
ordered_json text_record(const std::string& id, const std::string& chat, const std::string& content_json,
                         const std::string& type = "text", const std::string& create_time = "1700000000000") {
    return {{"message_id", id},
            {"chat_id", chat},
            {"sender", {{"id", "ou_sender"}, {"id_type", "open_id"}}},
            {"msg_type", type},
            {"body", {{"content", content_json}}},
            {"create_time", create_time}};
}

TEST_F(FeishuPlatformTest, SendsAndRepliesWithBuiltContentUnderABearerToken) {
    FeishuPlatform client;
    EXPECT_EQ(client.base_url(), fake.base_url());
    const auto sent = run_async(client.send_message("oc_chat", "你好 \"world\"", "text", "chat_id"));
    EXPECT_EQ(sent.content, "你好 \"world\"");  // the platform's {"text": ...} read back as the text
    EXPECT_EQ(sent.chat_id, "oc_chat");
    // The sender of the bot's own message is the app id, not a user.
    EXPECT_EQ(sent.sender_id, FeishuFake::kAppId);
    EXPECT_FALSE(sent.id.empty());

    const auto request = last_request_to("/open-apis/im/v1/messages");
    // The kind of id goes into the query, while the id itself goes into the body.
    EXPECT_EQ(request.target, "/open-apis/im/v1/messages?receive_id_type=chat_id");
    EXPECT_EQ(request.header("Authorization"), "Bearer fake-tenant-token-1");
    const auto body = request.json();
    EXPECT_EQ(body["receive_id"], "oc_chat");
    EXPECT_EQ(body["msg_type"], "text");
    // Non-ASCII written as it is, in the platform's separators.
    EXPECT_EQ(body["content"], "{\"text\": \"你好 \\\"world\\\"\"}");
    EXPECT_NE(request.body.find("你好"), std::string::npos);

    // Card JSON is written again; text that is no JSON goes unchanged; other types unchanged.
    run_async(client.send_message("ou_user", "{ \"elements\" : [ ] ,\"标题\":1}", "interactive"));
    // The spacing is the platform's, but the keys keep the order in which the card had them.
    EXPECT_EQ(fake.sent().back()["content"], "{\"elements\": [], \"标题\": 1}");
    // No id type was passed in this call, so this is the default.
    EXPECT_EQ(fake.sent().back()["receive_id_type"], "open_id");
    run_async(client.send_message("ou_user", "not { json", "interactive"));
    EXPECT_EQ(fake.sent().back()["content"], "not { json");
    run_async(client.send_message("ou_user", "{\"image_key\":\"img_1\"}", "image"));
    EXPECT_EQ(fake.sent().back()["content"], "{\"image_key\":\"img_1\"}");

    const auto reply = run_async(client.reply_message(sent.id, "收到"));
    EXPECT_EQ(reply.parent_id, sent.id);
    // The reply call names just the message, so the chat comes from the platform's answer.
    EXPECT_EQ(reply.chat_id, "oc_chat");
    EXPECT_EQ(fake.sent().back()["reply_to"], sent.id);
    EXPECT_EQ(fake.sent().back()["content"], "{\"text\": \"收到\"}");
    // The client keeps its token between calls: four sends and a reply share a single fetch.
    EXPECT_EQ(fake.token_fetches(), 1);  // one token for all of it
    // The token call itself carries no token.
    EXPECT_FALSE(last_request_to("/open-apis/auth/v3/tenant_access_token/internal").header("Authorization"));
}

TEST_F(FeishuPlatformTest, ReadsMessagesChatsMembersAndUsers) {
    // The three records cover the ways of reading content: an object with a text, an object
    // without one, and no JSON at all. They share one create_time.
    fake.add_message(text_record("om_text", "oc_1", R"({"text":"hello"})"));
    fake.add_message(text_record("om_image", "oc_1", R"({"image_key":"img_v2_1"})", "image"));
    fake.add_message(text_record("om_odd", "oc_1", "plain, not json"));
    FeishuPlatform client;

    const auto text = run_async(client.get_message("om_text"));
    EXPECT_EQ(text.content, "hello");
    EXPECT_EQ(text.sender_id, "ou_sender");
    EXPECT_EQ(text.create_time, "1700000000000");
    // The platform's record is kept beside the mapped fields, for callers that need something the
    // mapping leaves out.
    EXPECT_EQ(text.raw["message_id"], "om_text");
    EXPECT_EQ(run_async(client.get_message("om_image")).content, R"({"image_key":"img_v2_1"})");
    EXPECT_EQ(run_async(client.get_message("om_odd")).content, "plain, not json");
    try {
        run_async(client.get_message("om_missing"));
        FAIL() << "no error";
    } catch (const IMNotFoundError& e) {
        EXPECT_EQ(e.message(), "消息不存在：om_missing");
    }

    const auto listed = run_async(client.list_messages("oc_1"));
    ASSERT_EQ(listed.size(), 3u);
    // With equal times, the record added last comes first.
    EXPECT_EQ(listed[0].id, "om_odd");  // newest first
    EXPECT_EQ(listed[2].content, "hello");

    fake.add_chat({{"chat_id", "oc_1"}, {"name", "项目群"}, {"chat_type", "group"}, {"member_count", 3}, {"owner_id", "ou_o"}});
    const auto chat = run_async(client.get_chat("oc_1"));
    EXPECT_EQ(chat.name, "项目群");
    EXPECT_EQ(chat.member_count, 3);
    // The chat record has no description, and a missing field reads as empty instead of failing.
    EXPECT_EQ(chat.description, "");
    EXPECT_EQ(run_async(client.search_chats("项目")).size(), 1u);

    fake.add_member("oc_1", {{"member_id", "ou_a"}, {"member_id_type", "open_id"}, {"name", "A"}});
    fake.add_member("oc_1", {{"member_id", "u_b"}, {"member_id_type", "user_id"}, {"name", "B"}});
    const auto members = run_async(client.list_chat_members("oc_1"));
    ASSERT_EQ(members.size(), 2u);
    // open_id is filled only when member_id_type says that the id is one. The second member has a
    // user_id, so its open_id stays empty.
    EXPECT_EQ(members[0].open_id, "ou_a");
    EXPECT_EQ(members[1].id, "u_b");
    EXPECT_EQ(members[1].open_id, "");

    fake.add_user({{"user_id", "u_1"}, {"open_id", "ou_1"}, {"name", "张三"}, {"email", "a@x"},
                   {"enterprise_email", "z@corp"}, {"department_ids", {"od_1", "od_2"}}});
    fake.add_user({{"open_id", "ou_2"}, {"name", "李四"}, {"email", "l@x"}, {"department_ids", ordered_json::array()}});
    const auto user = run_async(client.get_user("ou_1"));
    EXPECT_EQ(user.id, "u_1");
    // The enterprise address wins over the private one when both are there; the second user below
    // has just the private one and gets that.
    EXPECT_EQ(user.email, "z@corp");
    // A user may belong to several departments, and the first of the list is taken.
    EXPECT_EQ(user.department, "od_1");
    EXPECT_EQ(FeishuFake::query_of(last_request_to("/open-apis/contact/v3/users/ou_1")).at("user_id_type"), "open_id");
    const auto found = run_async(client.search_users("李"));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, "ou_2");  // no user_id: the open id
    EXPECT_EQ(found[0].email, "l@x");
    // An empty department list gives an empty string, so the first element must not be read
    // blindly.
    EXPECT_EQ(found[0].department, "");
}

// The whole query is compared, so a parameter too many fails too. The first case shows that times
// not given are left out and not sent empty. Page sizes above the cap are lowered (80 to 50, 150
// to 100), and 10 stays 10.
TEST_F(FeishuPlatformTest, QueriesFollowTheTable) {
    FeishuPlatform client;
    struct Case { const char* name; std::function<void()> call; const char* path; std::map<std::string, std::string> query; };
    const Case cases[] = {
        {"list_messages caps at 50, no times", [&] { run_async(client.list_messages("oc_1", "chat_id", 80)); },
         "/open-apis/im/v1/messages",
         {{"container_id_type", "chat_id"}, {"container_id", "oc_1"}, {"page_size", "50"}, {"sort_type", "ByCreateTimeDesc"}}},
        {"list_messages with times", [&] { run_async(client.list_messages("omt_1", "thread", 10, "1700000000", "1700000100")); },
         "/open-apis/im/v1/messages",
         {{"container_id_type", "thread"}, {"container_id", "omt_1"}, {"page_size", "10"}, {"sort_type", "ByCreateTimeDesc"},
          {"start_time", "1700000000"}, {"end_time", "1700000100"}}},
        {"search_chats caps at 100", [&] { run_async(client.search_chats("q", 150)); }, "/open-apis/im/v1/chats",
         {{"search_key", "q"}, {"page_size", "100"}}},
        {"list_chat_members caps at 100", [&] { run_async(client.list_chat_members("oc_1", 150)); },
         "/open-apis/im/v1/chats/oc_1/members", {{"page_size", "100"}}},
        {"search_users caps at 50", [&] { run_async(client.search_users("q", 80)); }, "/open-apis/contact/v3/users/search",
         {{"query", "q"}, {"page_size", "50"}}},
        {"ids stay one path segment", [&] { EXPECT_ANY_THROW(run_async(client.get_chat("../../auth"))); },
         "/open-apis/im/v1/chats/..%2F..%2Fauth", {}},
    };
    for (const auto& c : cases) {
        // Names the failing case in the output, as the checks below look alike for each round.
        SCOPED_TRACE(c.name);
        // The last case's call throws because the fake knows no such chat, but its request has
        // been recorded by then. Its slashes arrive as %2F; left as they are, they would lead to
        // another address of the API.
        c.call();
        EXPECT_EQ(FeishuFake::query_of(last_request_to(c.path)), c.query);
    }
}

TEST_F(FeishuPlatformTest, ErrorCodesMapToTheErrorKinds) {
    FeishuPlatform client;
    const std::string path = "/open-apis/im/v1/chats/oc_1";
    struct Case { long long code; const char* kind; std::string message; };
    const Case cases[] = {
        {99991663, "IMAuthError", "飞书 API 权限不足：boom"},   {99991664, "IMAuthError", "飞书 API 权限不足：boom"},
        {99991665, "IMAuthError", "飞书 API 权限不足：boom"},   {1300007, "IMNotFoundError", "资源不存在：boom"},
        {99991400, "IMRateLimitError", "请求频率超限：boom"},   {230001, "IMError", "飞书 API 错误 230001：boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // The failure is used up by the next request to this path, so each round sees its own
        // code.
        fake.fail_next(path, c.code, "boom");
        try {
            run_async(client.get_chat("oc_1"));
            ADD_FAILURE() << "no error";
        } catch (const IMError& e) {
            EXPECT_STREQ(e.kind_name(), c.kind);
            EXPECT_EQ(e.message(), c.message);
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.platform(), "feishu");
        }
    }
    // A reply with neither code nor msg.
    fake.reply_next(path, ordered_json::object());
    try {
        run_async(client.get_chat("oc_1"));
        ADD_FAILURE() << "no error";
    } catch (const IMError& e) {
        EXPECT_STREQ(e.kind_name(), "IMError");
        // The missing code is read as -1 and the missing msg as "unknown error". An empty object
        // therefore counts as a failure and not as a success.
        EXPECT_EQ(e.code(), -1);
        EXPECT_EQ(e.message(), "飞书 API 错误 -1：unknown error");
    }
    // An HTML error page is a decoding error, not an IMError; a 5xx is the server's error, whatever its body.
    fake.server().enqueue(path, test::ScriptedReply::text("<html>bad request</html>", 400, "text/html"));
    // A 400 body is still decoded, since the platform may put its own code there, so HTML ends in
    // a parse error. At 502 below, the status is judged before the body and becomes the error's
    // code.
    EXPECT_THROW(run_async(client.get_chat("oc_1")), nlohmann::json::parse_error);
    fake.server().enqueue(path, test::ScriptedReply::text("<html>bad gateway</html>", 502, "text/html"));
    try {
        run_async(client.get_chat("oc_1"));
        ADD_FAILURE() << "no error";
    } catch (const IMError& e) {
        EXPECT_EQ(e.code(), 502);
    }
}

TEST_F(FeishuPlatformTest, AnExpiredTokenIsRenewedOnceThenTheErrorStands) {
    FeishuPlatform client;
    fake.add_chat({{"chat_id", "oc_1"}, {"name", "n"}, {"chat_type", "group"}});
    // Makes the client fetch and keep a token, so there is one to expire.
    run_async(client.get_chat("oc_1"));
    // Revoked token: renewed, repeated, answered.
    fake.expire_tokens();
    EXPECT_EQ(run_async(client.get_chat("oc_1")).name, "n");
    // One fetch for the first call and one for the renewal, which the caller does not notice.
    EXPECT_EQ(fake.token_fetches(), 2);

    // Twice in a row: one renewal, one repeat, then the error with its code.
    const auto before = fake.server().request_count();
    // Queued twice: the first failure meets the request, the second its repeat. With a single one
    // the repeat would succeed.
    fake.fail_next("/open-apis/im/v1/chats/oc_1", FeishuPlatform::kTokenExpiredCode, "token expired");
    fake.fail_next("/open-apis/im/v1/chats/oc_1", FeishuPlatform::kTokenExpiredCode, "token expired");
    try {
        run_async(client.get_chat("oc_1"));
        FAIL() << "no error";
    } catch (const IMError& e) {
        // Once the renewal has not helped, the error arrives as a plain IMError, not as an
        // IMAuthError.
        EXPECT_STREQ(e.kind_name(), "IMError");
        EXPECT_EQ(e.code(), FeishuPlatform::kTokenExpiredCode);
    }
    EXPECT_EQ(fake.token_fetches(), 3);
    // A client that kept renewing would send more than these three requests.
    EXPECT_EQ(fake.server().request_count(), before + 3);  // request, token, repeat
}

TEST_F(FeishuPlatformTest, ARefusedTokenIsAnAuthErrorAndTheSecretStaysOutOfIt) {
    write_section({{"app_id", FeishuFake::kAppId}, {"app_secret", "wrong-secret"}, {"base_url", fake.base_url()}});
    FeishuPlatform client;
    try {
        // Asks for the token directly, so the error cannot come from some other API call.
        run_async(client._get_token());
        FAIL() << "no error";
    } catch (const IMAuthError& e) {
        EXPECT_EQ(e.message(), "飞书 Token 获取失败：app secret invalid");
        EXPECT_EQ(e.code(), 10014);
        EXPECT_EQ(e.platform(), "feishu");
        // what() is checked besides message(), since it is the text that tends to end up in logs.
        EXPECT_EQ(std::string(e.what()).find("wrong-secret"), std::string::npos);
    }
}

TEST_F(FeishuPlatformTest, UploadsAndDownloadsWithTheResourceFallBack) {
    FeishuPlatform client;
    // The name is not ASCII on purpose: it has to come through the multipart header unchanged, as
    // checked below.
    const fs::path image = home() / "截图.png";
    test::write_file(image, "PNGDATA");
    const auto image_key = run_async(client.upload_image(image.string()));
    const fs::path doc = home() / "report.pdf";
    test::write_file(doc, "%PDF-1.7");
    const auto file_key = run_async(client.upload_file(doc.string(), "pdf"));
    const auto uploads = fake.uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0]["fields"], ordered_json({{"image_type", "message"}}));
    EXPECT_EQ(uploads[0]["filename"], "截图.png");
    // Even a .png is sent with the general type, so the content type does not follow the file's
    // extension.
    EXPECT_EQ(uploads[0]["content_type"], "application/octet-stream");
    // A file carries its name in a form field, while the image's form has just its type.
    EXPECT_EQ(uploads[1]["fields"], ordered_json({{"file_type", "pdf"}, {"file_name", "report.pdf"}}));
    EXPECT_EQ(uploads[1]["data"], "%PDF-1.7");

    // An image key comes from the image address; any other key from the resource address.
    const fs::path got_image = home() / "got.png";
    // The result is the path the data was written to, the same one the caller passed in.
    EXPECT_EQ(run_async(client.download_file(image_key, got_image.string())), got_image.string());
    EXPECT_EQ(test::read_file(got_image), "PNGDATA");
    const fs::path got_file = home() / "got.pdf";
    run_async(client.download_file(file_key, got_file.string()));
    EXPECT_EQ(test::read_file(got_file), "%PDF-1.7");
    // The key is part of the path and the kind of resource goes into the query.
    const auto resource = last_request_to("/open-apis/im/v1/resources/" + file_key + "/content");
    EXPECT_EQ(FeishuFake::query_of(resource).at("type"), "file");

    // Neither: the resource address's failure reaches the caller and nothing is written.
    const fs::path none = home() / "none.bin";
    EXPECT_THROW(run_async(client.download_file("nothing", none.string())), net::HttpStatusError);
    EXPECT_FALSE(fs::exists(none));
}

TEST_F(FeishuPlatformTest, WebhookOnlySendsThroughTheRobotAndRefusesTheRest) {
    // A webhook with an app id but no secret is webhook-only.
    write_section({{"app_id", "cli_x"}, {"webhook_url", fake.webhook_url()}, {"base_url", fake.base_url()}});
    FeishuPlatform client;
    // An ASSERT, since none of the expectations below would make sense in full mode.
    ASSERT_TRUE(client.webhook_only());

    // The recipient and its id type have no effect here: the robot posts to the chat its webhook
    // belongs to.
    const auto sent = run_async(client.send_message("ignored", "**bold** 文本", "post", "chat_id"));
    // The robot's answer names no message, so id and chat stay empty. Such a message cannot be
    // replied to later.
    EXPECT_EQ(sent.id, "");
    EXPECT_EQ(sent.chat_id, "");
    EXPECT_EQ(sent.sender_id, "bot");
    EXPECT_EQ(sent.msg_type, "post");
    EXPECT_EQ(sent.content, "**bold** 文本");
    // Thirteen digits are milliseconds since 1970, as in 1700000000123. The time has the same unit
    // as the platform's own create_time values.
    EXPECT_EQ(sent.create_time.size(), 13u);
    run_async(client.send_message("", R"({"header":{"title":{"content":"卡片"}}})", "interactive"));
    const auto posts = fake.webhook_posts();
    ASSERT_EQ(posts.size(), 2u);
    // A "post" goes out as plain text although the returned message keeps the type that was asked
    // for.
    EXPECT_EQ(posts[0], ordered_json({{"msg_type", "text"}, {"content", {{"text", "**bold** 文本"}}}}));
    // The card is sent as an object and not as a string. It therefore has to parse, and the call
    // below throws on "not json", where full mode would send the text unchanged.
    EXPECT_EQ(posts[1], ordered_json({{"msg_type", "interactive"}, {"card", {{"header", {{"title", {{"content", "卡片"}}}}}}}}));

    EXPECT_THROW(run_async(client.send_message("", "not json", "interactive")), nlohmann::json::parse_error);
    // The webhook reports failure in two shapes, StatusCode with StatusMessage or code with msg,
    // and both have to be recognised.
    fake.reply_next(FeishuFake::kWebhookPath, {{"StatusCode", 19021}, {"StatusMessage", "sign match fail"}});
    try {
        run_async(client.send_message("", "x"));
        FAIL() << "no error";
    } catch (const IMError& e) {
        EXPECT_EQ(e.message(), "Webhook 发送失败：sign match fail");
        EXPECT_EQ(e.platform(), "feishu");
    }
    fake.reply_next(FeishuFake::kWebhookPath, {{"code", 9499}, {"msg", "Bad Request"}});
    EXPECT_THROW(run_async(client.send_message("", "x")), IMError);
    // A code of 200 is no failure, so a check for non-zero alone would be too strict.
    fake.reply_next(FeishuFake::kWebhookPath, {{"code", 200}});
    EXPECT_NO_THROW(run_async(client.send_message("", "x")));

    // These calls need a tenant token. They end in their own error type, whose message names the
    // two settings to fill in.
    for (auto call : std::vector<std::function<void()>>{
             [&] { run_async(client.reply_message("om_1", "x")); }, [&] { run_async(client.get_message("om_1")); },
             [&] { run_async(client.get_chat("oc_1")); }, [&] { run_async(client.download_file("k", (home() / "f").string())); },
             [&] { run_async(client._get_token()); }}) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const IMWebhookOnlyError& e) {
            EXPECT_EQ(e.message(), "Webhook 模式不支持此操作，请配置 FEISHU_APP_ID 和 FEISHU_APP_SECRET");
        }
    }
    // The refusals happen locally, before a token is asked for.
    EXPECT_EQ(fake.token_fetches(), 0);
}

TEST_F(FeishuPlatformTest, SettingsComeFromTheFileThenTheEnvironment) {
    // An empty section value gives way to the variable; the base address loses its trailing "/".
    write_section({{"app_id", ""}, {"app_secret", FeishuFake::kAppSecret}, {"base_url", ""}});
    // Each setting is looked up by itself: the id comes from here and the secret from the file,
    // and together they get a token below.
    set_env("FEISHU_APP_ID", FeishuFake::kAppId);
    set_env("FEISHU_BASE_URL", fake.base_url() + "/");
    FeishuPlatform from_env;
    EXPECT_EQ(from_env.app_id(), FeishuFake::kAppId);
    EXPECT_EQ(from_env.base_url(), fake.base_url());
    EXPECT_EQ(run_async(from_env._get_token()), "fake-tenant-token-1");

    // Nothing anywhere: the default address, and without an app id or webhook no client at all.
    set_env("FEISHU_BASE_URL", std::nullopt);
    // An app id without a secret is enough to construct a client, which is all the default address
    // needs.
    write_section({{"app_id", "cli_y"}});
    EXPECT_EQ(FeishuPlatform().base_url(), "https://open.feishu.cn");
    set_env("FEISHU_APP_ID", std::nullopt);
    // With the variable gone too, neither source has an app id or a webhook, and the constructor
    // itself throws.
    fs::remove(config::g_config.user_config_path());
    try {
        FeishuPlatform missing;
        FAIL() << "no error";
    } catch (const IMAuthError& e) {
        // The message names the config file's real path, so the expected text is put together from
        // the same source.
        EXPECT_EQ(e.message(), "飞书配置缺失：请在 " + config::g_config.user_config_path().string() +
                                   " 的 im.feishu 节填写 app_id + app_secret（完整模式）或 webhook_url（仅发送模式）");
        EXPECT_EQ(e.platform(), "feishu");
    }
}

TEST_F(FeishuPlatformTest, TheFactoryGivesFeishuForItsTwoNames) {
    EXPECT_EQ(list_supported_platforms().size() >= 2, true);
    const auto names = list_supported_platforms();
    // The order matters to users as well: the error for an unknown name lists "feishu, lark" in
    // this order.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_NE(std::find(names.begin(), names.end(), "feishu"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "lark"), names.end());
    // The name is trimmed and compared without regard to case. No name at all gives feishu, as
    // SetUp has cleared IM_PLATFORM.
    for (std::optional<std::string> name : {std::optional<std::string>(" Lark "), std::optional<std::string>()}) {
        auto client = get_platform(name);
        ASSERT_NE(dynamic_cast<FeishuPlatform*>(client.get()), nullptr);
        // Both names lead to one platform, which reports itself as "feishu" even when asked for as
        // "lark".
        EXPECT_EQ(client->platform_name(), "feishu");
    }
    try {
        get_platform(std::string("slack"));
        FAIL() << "no error";
    } catch (const IMError& e) {
        // The error repeats the name that was given and lists those that would work.
        EXPECT_NE(e.message().find("'slack'"), std::string::npos);
        EXPECT_NE(e.message().find("feishu, lark"), std::string::npos);
    }
    // Construction errors pass to the caller.
    fs::remove(config::g_config.user_config_path());
    // With the file gone and the variables cleared, the client cannot be built. The factory passes
    // on the IMAuthError and does not return a null pointer.
    EXPECT_THROW(get_platform(std::string("feishu")), IMAuthError);
}

}  // namespace
}  // namespace tovalin::im::platform
