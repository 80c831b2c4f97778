// The WeCom API client against a fake WeCom server API on 127.0.0.1: message bodies by kind and
// receiver, the expired-token retry, members, search, media, errors, and the webhook-only mode whose
// address (with its key) never shows in an error.

#include "middleware/im/im_platform/wecom/wecom_platform.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "middleware/config/config_manager.h"
#include "middleware/im/im_platform/platform_factory.h"
#include "support/im/wecom_fake.h"
#include "support/run_async.h"
#include "support/temp_home.h"
#include "utils/net/http_client.h"
#include "utils/net/http_status_error.h"
#include "utils/text.h"

namespace tovalin::im::platform {
namespace {

namespace fs = std::filesystem;
using test::run_async;
using test::WecomApiServer;

// The fixture points the im.wecom section at a fake API server, and each test then builds its own
// WecomPlatform from those settings. A test that needs other settings rewrites the section first
// and builds a new client afterwards. The tests check both what the client returns and what the
// fake recorded: paths, queries, bodies and the number of token fetches.
class WecomPlatformTest : public test::TempHome {
protected:
    void SetUp() override {
        // The client also takes settings from the environment, as the last test shows with
        // WECOM_CORP_ID, so values left in the shell are removed.
        for (const char* name : {"WECOM_CORP_ID", "WECOM_SECRET", "WECOM_AGENT_ID", "WECOM_WEBHOOK_URL", "WECOM_BASE_URL",
                                 "WECOM_BOT_ID", "IM_PLATFORM"})
            set_env(name, std::nullopt);
        // The agent id is written as a string and the base address with a trailing slash on
        // purpose: the first test expects a number in the body and an address without the slash.
        write_section({{"corp_id", WecomApiServer::kCorpId},
                       {"secret", WecomApiServer::kSecret},
                       {"agent_id", "1000002"},
                       {"base_url", api.base_url() + "/"}});
    }
    // The whole file is replaced, not merged. A key left out of the section is therefore really
    // missing for the next client, which is how the webhook tests drop the secret.
    void write_section(const ordered_json& section) {
        test::write_file(config::g_config.user_config_path(), utils::json_dumps(ordered_json{{"im", {{"wecom", section}}}}));
    }
    // Gives the newest body sent to a path. The function returns a value, so it cannot use a fatal
    // assertion; it records a failure and returns a null value, against which the caller's
    // comparisons fail as well. A body that does not parse also becomes null.
    ordered_json last_body(const std::string& path) {
        const auto all = api.requests(path);
        if (all.empty()) {
            ADD_FAILURE() << "no request to " << path;
            return {};
        }
        return utils::json_parse(all.back().body).value_or(ordered_json{});
    }

    WecomApiServer api;
};

TEST_F(WecomPlatformTest, BuildsMessageBodiesByKindAndReceiver) {
    WecomPlatform client;
    EXPECT_EQ(client.base_url(), api.base_url());
    const auto sent = run_async(client.send_message("dept-7", "你好", "text", "toparty"));
    EXPECT_EQ(sent.id, "msg-1");
    EXPECT_EQ(sent.chat_id, "dept-7");
    EXPECT_EQ(sent.sender_id, "bot");
    EXPECT_EQ(sent.raw["msgid"], "msg-1");
    // Comparing ordered_json objects takes the order of members into account, so this fixes the
    // layout of the body as well as its values. The configured string "1000002" has become a
    // number.
    EXPECT_EQ(last_body("/cgi-bin/message/send"),
              (ordered_json{{"toparty", "dept-7"}, {"agentid", 1000002}, {"safe", 0}, {"msgtype", "text"}, {"text", {{"content", "你好"}}}}));
    // The token goes first in the query.
    EXPECT_EQ(api.requests("/cgi-bin/message/send").back().target, "/cgi-bin/message/send?access_token=tok-1");

    struct Case {
        const char* kind;
        const char* receiver_type;
        const char* content;
        const char* path;
        ordered_json expected_part;  // msgtype and its member
    };
    // The table covers the choices made from kind and receiver. An unknown kind such as "card" is
    // sent as text. For news, a JSON object becomes a list of one article, a JSON array is used as
    // the list, and content that is not JSON becomes the description of one article with a default
    // title and an empty address.
    const std::vector<Case> cases = {
        {"markdown", "touser", "**b**", "/cgi-bin/message/send", {{"msgtype", "markdown"}, {"markdown", {{"content", "**b**"}}}}},
        {"image", "totag", "m-1", "/cgi-bin/message/send", {{"msgtype", "image"}, {"image", {{"media_id", "m-1"}}}}},
        {"file", "touser", "m-2", "/cgi-bin/message/send", {{"msgtype", "file"}, {"file", {{"media_id", "m-2"}}}}},
        {"card", "touser", "odd kind", "/cgi-bin/message/send", {{"msgtype", "text"}, {"text", {{"content", "odd kind"}}}}},
        {"news", "touser", R"({"title": "T", "url": "https://x"})", "/cgi-bin/message/send",
         {{"msgtype", "news"}, {"news", {{"articles", {{{"title", "T"}, {"url", "https://x"}}}}}}}},
        {"news", "touser", R"([{"title": "A"}, {"title": "B"}])", "/cgi-bin/message/send",
         {{"msgtype", "news"}, {"news", {{"articles", {{{"title", "A"}}, {{"title", "B"}}}}}}}},
        {"news", "touser", "just words", "/cgi-bin/message/send",
         {{"msgtype", "news"}, {"news", {{"articles", {{{"title", "消息"}, {"description", "just words"}, {"url", ""}}}}}}}},
        // A group chat takes no news: it goes as text.
        {"news", "chatid", R"({"title": "T"})", "/cgi-bin/appchat/send",
         {{"msgtype", "text"}, {"text", {{"content", R"({"title": "T"})"}}}}},
        {"markdown", "chatid", "# h", "/cgi-bin/appchat/send", {{"msgtype", "markdown"}, {"markdown", {{"content", "# h"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.receiver_type);
        run_async(client.send_message("r-1", c.content, c.kind, c.receiver_type));
        const auto body = last_body(c.path);
        // The receiver is stored under the name of its kind, for example "totag": "r-1".
        EXPECT_EQ(body[c.receiver_type], "r-1");
        EXPECT_EQ(body["safe"], 0);
        // Application messages carry the agent id, while messages to a group chat must not.
        EXPECT_EQ(body.contains("agentid"), std::string(c.receiver_type) != "chatid");
        // Only the members that depend on the kind are compared here; the full layout was checked
        // once above.
        for (const auto& [key, value] : c.expected_part.items()) EXPECT_EQ(body[key], value) << key;
    }

    // reply_message takes the message id as the receiver, with the receiver kind given.
    run_async(client.reply_message("alice", "re", "text", "touser"));
    EXPECT_EQ(last_body("/cgi-bin/message/send")["touser"], "alice");
    // Eleven messages were sent in this test, one at the start, nine from the table and one reply,
    // and a single token served them all.
    EXPECT_EQ(api.token_fetches(), 1);
}

TEST_F(WecomPlatformTest, ANonNumericAgentIdFailsTheApplicationSendBeforeAnyRequest) {
    // "10a" begins with digits, so a lenient conversion would read it as 10. The id must be
    // refused as a whole.
    write_section({{"corp_id", WecomApiServer::kCorpId}, {"secret", WecomApiServer::kSecret}, {"agent_id", "10a"},
                   {"base_url", api.base_url()}});
    WecomPlatform client;
    EXPECT_THROW(run_async(client.send_message("alice", "x")), std::invalid_argument);
    // The count includes the token request, so the agent id is checked before even a token is
    // fetched.
    EXPECT_EQ(api.http().request_count(), 0u);
    // A group chat needs no agent id.
    EXPECT_NO_THROW(run_async(client.send_message("chat-1", "x", "text", "chatid")));
}

TEST_F(WecomPlatformTest, AnExpiredTokenIsFetchedAgainOnceThenRefused) {
    WecomPlatform client;
    // One scripted 42001 makes the send fetch a new token and try again: two token fetches and two
    // send requests in all.
    api.fail_next("/cgi-bin/message/send", {42001});
    EXPECT_EQ(run_async(client.send_message("alice", "x")).id, "msg-1");
    EXPECT_EQ(api.token_fetches(), 2);
    EXPECT_EQ(api.requests("/cgi-bin/message/send").size(), 2u);

    // Now the retry fails as well. The send starts with the token it already holds, gets 42001,
    // fetches a third token, gets 42001 again and gives up. The totals become three fetches and
    // four sends, so there is no second retry.
    api.fail_next("/cgi-bin/message/send", {42001, 42001});
    try {
        run_async(client.send_message("alice", "x"));
        FAIL() << "42001 twice was accepted";
    } catch (const IMAuthError& e) {
        EXPECT_EQ(e.message(), "企业微信认证失败：scripted error 42001");
        EXPECT_EQ(e.code(), 42001);
        EXPECT_EQ(e.platform(), "wecom");
    }
    EXPECT_EQ(api.token_fetches(), 3);
    EXPECT_EQ(api.requests("/cgi-bin/message/send").size(), 4u);
}

TEST_F(WecomPlatformTest, ErrorCodesMapToTheirKinds) {
    WecomPlatform client;
    struct Case {
        int code;
        const char* kind;
        const char* text;
    };
    // One code is taken from each group: credentials, a missing member, and a code without a class
    // of its own, whose number is then put into the text.
    for (const Case c : {Case{40013, "IMAuthError", "企业微信认证失败：scripted error 40013"},
                         Case{46004, "IMNotFoundError", "成员不存在：scripted error 46004"},
                         Case{60011, "IMError", "企业微信 API 错误 60011：scripted error 60011"}}) {
        SCOPED_TRACE(c.code);
        api.fail_next("/cgi-bin/appchat/get", {c.code});
        try {
            run_async(client.get_chat("chat-1"));
            // A non-fatal failure is used so that the remaining codes are still tried.
            ADD_FAILURE() << "no error";
        } catch (const IMError& e) {
            // The error is caught by its base class, so the kind name shows which class was really
            // thrown.
            EXPECT_STREQ(e.kind_name(), c.kind);
            EXPECT_EQ(e.message(), c.text);
            EXPECT_EQ(e.code(), c.code);
        }
    }
    // No error is scripted for these two calls; reading messages fails with an IMError on this
    // platform anyway.
    EXPECT_THROW(run_async(client.get_message("m")), IMError);
    EXPECT_THROW(run_async(client.list_messages("chat-1")), IMError);

    write_section({{"corp_id", WecomApiServer::kCorpId}, {"secret", "wrong"}, {"base_url", api.base_url()}});
    WecomPlatform refused;
    try {
        // The token is asked for directly, so the error comes from the token request itself. Its
        // text differs from that of a refused API call and includes the code.
        run_async(refused._get_token());
        FAIL() << "token with a wrong secret";
    } catch (const IMAuthError& e) {
        EXPECT_EQ(e.message(), "企业微信 Token 获取失败：invalid credential (code=40001)");
        EXPECT_EQ(e.code(), 40001);
    }
}

TEST_F(WecomPlatformTest, ListsChatMembersUpToThePageAndSearchesWithoutCase) {
    std::vector<ordered_json> members;
    ordered_json ids = ordered_json::array();
    // Sixty members are more than the page of 50 asked for below, so the limit has to take effect.
    for (int i = 0; i < 60; ++i) {
        const std::string id = "user" + std::to_string(i);
        members.push_back({{"userid", id}, {"name", "成员" + std::to_string(i)}, {"department", {3, 1}}});
        ids.push_back(id);
    }
    // The id is changed in both the member record and the chat's list; with only one changed, the
    // look-up of this member would not match.
    members[5]["userid"] = "zhangsan";
    members[5]["biz_mail"] = "zs@corp.example";
    ids[5] = "zhangsan";
    api.set_members(members);
    api.set_missing_users({"user2"});
    api.set_chat({{"chatid", "chat-1"}, {"name", "项目群"}, {"owner", "zhangsan"}, {"memberlist", ids}});
    WecomPlatform client;

    const auto chat = run_async(client.get_chat("chat-1"));
    EXPECT_EQ(chat.name, "项目群");
    // The count is the length of the whole member list and is not cut to a page.
    EXPECT_EQ(chat.member_count, 60);
    EXPECT_EQ(chat.owner_id, "zhangsan");
    // The owner's id is given as the chat's description too.
    EXPECT_EQ(chat.description, "zhangsan");
    EXPECT_EQ(chat.chat_type, "group");

    const auto listed = run_async(client.list_chat_members("chat-1", 50));
    ASSERT_EQ(listed.size(), 50u);
    // Each listed member costs one look-up. Fifty requests and not sixty show that the list is cut
    // before the look-ups; the failed one for user2 is counted as well.
    EXPECT_EQ(api.requests("/cgi-bin/user/get").size(), 50u);
    EXPECT_EQ(listed[2].id, "user2");  // its look-up failed: listed with its id as name
    EXPECT_EQ(listed[2].name, "user2");
    EXPECT_EQ(listed[5].email, "zs@corp.example");
    // The record holds departments 3 and 1, and the first of them is reported.
    EXPECT_EQ(listed[5].department, "3");
    EXPECT_EQ(listed[49].id, "user49");

    // The match is on the id without regard to case, since this member's name is still "成员5".
    const auto found = run_async(client.search_users("ZhangSan"));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, "zhangsan");
    EXPECT_EQ(found[0].open_id, "zhangsan");
    // Eleven names contain "成员1", namely number 1 and numbers 10 to 19, so the result is cut to
    // three by the limit.
    EXPECT_EQ(run_async(client.search_users("成员1", 3)).size(), 3u);
    // The query asks for department 1 with its children and carries no search word, so the
    // matching is done by the client on the returned list. Comparing the whole map also rules out
    // extra parameters.
    EXPECT_EQ(api.query_of(api.requests("/cgi-bin/user/list").back()),
              (std::map<std::string, std::string>{{"access_token", "tok-1"}, {"department_id", "1"}, {"fetch_child", "1"}}));
}

TEST_F(WecomPlatformTest, UploadsAndDownloadsMedia) {
    WecomPlatform client;
    const fs::path picture = home() / "a.jpg";
    test::write_file(picture, "jpeg bytes");
    EXPECT_EQ(run_async(client.upload_image(picture.string())), "media-1");
    auto upload = api.requests("/cgi-bin/media/upload").back();
    EXPECT_EQ(api.query_of(upload).at("type"), "image");
    EXPECT_NE(upload.body.find("name=\"media\"; filename=\"a.jpg\""), std::string::npos);
    // The file holds plain words and no real picture, so the content type comes from the .jpg
    // name.
    EXPECT_NE(upload.body.find("Content-Type: image/jpeg"), std::string::npos);
    // The media type given by the caller goes into the query as it is, even though the file is
    // named like a picture.
    EXPECT_EQ(run_async(client.upload_file(picture.string(), "voice")), "media-2");
    EXPECT_EQ(api.query_of(api.requests("/cgi-bin/media/upload").back()).at("type"), "voice");

    const fs::path saved = home() / "saved.bin";
    EXPECT_EQ(run_async(client.download_file("media-known", saved.string())), saved.string());
    EXPECT_EQ(test::read_file(saved), "file-bytes");
    const fs::path never = home() / "never.bin";
    // A failed download throws and must leave no file behind, not even an empty one.
    EXPECT_THROW(run_async(client.download_file("media-gone", never.string())), net::HttpStatusError);
    EXPECT_FALSE(fs::exists(never));
    EXPECT_THROW(run_async(client.upload_file((home() / "missing.bin").string())), std::exception);
}

TEST_F(WecomPlatformTest, WebhookOnlyModeSendsToTheRobotAndHidesItsKey) {
    // The corp id is present but the secret is not, and without both the client falls back to the
    // webhook.
    write_section({{"corp_id", WecomApiServer::kCorpId}, {"webhook_url", api.webhook_url()}, {"base_url", api.base_url()}});
    WecomPlatform client;
    EXPECT_TRUE(client.webhook_only());
    // The receiver plays no part here: the robot's address decides where the message goes, and the
    // bodies below hold no receiver.
    run_async(client.send_message("ignored", "**hi**", "markdown", "chatid"));
    // An image is not sent as such through the webhook: its content goes out as text, with both
    // mention lists present but empty.
    run_async(client.send_message("ignored", "picture", "image"));
    const auto posts = api.requests("/cgi-bin/webhook/send");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(utils::json_parse(posts[0].body).value(),
              (ordered_json{{"msgtype", "markdown"}, {"markdown", {{"content", "**hi**"}}}}));
    EXPECT_EQ(utils::json_parse(posts[1].body).value(),
              (ordered_json{{"msgtype", "text"},
                            {"text", {{"content", "picture"}, {"mentioned_list", ordered_json::array()},
                                      {"mentioned_mobile_list", ordered_json::array()}}}}));
    try {
        // Looking up a user needs a token, which this mode cannot get, so the call is refused with
        // an error type of its own.
        run_async(client.get_user("alice"));
        FAIL() << "a token operation in webhook-only mode";
    } catch (const IMWebhookOnlyError& e) {
        EXPECT_EQ(e.message(), "Webhook 模式不支持此操作，请配置 corp_id 和 secret");
    }

    // A refused key and a dead address: neither error text carries the key.
    write_section({{"webhook_url", api.webhook_url("secret-key-9")}});
    WecomPlatform wrong_key;
    try {
        run_async(wrong_key.send_message("x", "y"));
        FAIL() << "refused webhook accepted";
    } catch (const IMError& e) {
        // The whole text is compared, so neither the address nor the key can have been added to
        // it.
        EXPECT_EQ(e.message(), "企业微信 Webhook 发送失败：invalid webhook url");
    }
    // Nothing is expected to listen on port 1, so the connection itself fails. That error comes
    // from the HTTP layer and could easily quote the full address, key included.
    write_section({{"webhook_url", "http://127.0.0.1:1/cgi-bin/webhook/send?key=secret-key-9"}});
    WecomPlatform dead;
    try {
        run_async(dead.send_message("x", "y"));
        FAIL() << "a dead address answered";
    } catch (const net::HttpError& e) {
        EXPECT_EQ(std::string(e.what()).find("secret-key-9"), std::string::npos) << e.what();
    }
}

TEST_F(WecomPlatformTest, ConstructionNeedsACorpIdOrAWebhookAndTheFactoryKnowsBothNames) {
    // This replaces the section written by SetUp, leaving the client without a corp id and without
    // a webhook.
    test::write_file(config::g_config.user_config_path(), "{}");
    try {
        WecomPlatform missing;
        FAIL() << "built without settings";
    } catch (const IMAuthError& e) {
        // The message names the actual configuration file and section, so the user knows where to
        // add the settings.
        EXPECT_NE(e.message().find("企业微信配置缺失：请在 " + config::g_config.user_config_path().string() + " 的 im.wecom 节"),
                  std::string::npos);
    }
    // The file is still empty, so the corp id and the base address can only come from the
    // environment.
    set_env("WECOM_CORP_ID", "corp-env");
    set_env("WECOM_BASE_URL", "http://127.0.0.1:9/");
    // The second name has capitals and a trailing space, so the factory must ignore case and
    // surrounding blanks as well as know the alias.
    for (const char* name : {"wecom", "WXWORK "}) {
        auto client = get_platform(std::string(name));
        EXPECT_EQ(client->platform_name(), "wecom");
        // The cast to a reference throws if the factory built another class, which fails the test.
        EXPECT_EQ(dynamic_cast<WecomPlatform&>(*client).corp_id(), "corp-env");
    }
    // The trailing slash is removed from an address given by the environment too.
    EXPECT_EQ(WecomPlatform().base_url(), "http://127.0.0.1:9");
}

}  // namespace
}  // namespace tovalin::im::platform
