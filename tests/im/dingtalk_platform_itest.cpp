// The DingTalk API client against the fake DingTalk open API on 127.0.0.1: group and one-to-one robot
// sends, the msgKey/msgParam rules, the error mapping and the token retry, the read operations, uploads
// and downloads, and the signed custom-robot webhook (cross-checked with the npm robot sender).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "middleware/config/config_manager.h"
#include "middleware/im/im_platform/dingtalk/dingtalk_platform.h"
#include "middleware/im/im_platform/platform_factory.h"
#include "middleware/utils/process_runner.h"
#include "support/im/dingtalk_fake.h"
#include "support/run_async.h"
#include "support/temp_home.h"
#include "utils/net/http_client.h"
#include "utils/net/url.h"
#include "utils/text.h"

namespace tovalin::im::platform {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::run_async;
using test::ScriptedReply;

// Each test runs a real DingTalkPlatform over HTTP against a local fake, then checks both what the
// call returned and what the fake recorded. The config file links the two: SetUp writes the fake's
// address and credentials into it, and a client takes its settings from it when constructed, so a
// test that needs other settings writes them before making its client. Replies queued on a path
// have to be queued before the call that should receive them; otherwise the fake answers with its
// defaults. Token numbers and request counts build up within a test, so the order of calls
// matters. The robot_message and signature tests call static functions and need no fixture.
class DingTalkPlatformTest : public test::TempHome {
protected:
    // GoogleTest builds a new fixture for each test, so the token counter and the recorded
    // requests start afresh. Exact expectations such as "ding-token-1" depend on that.
    test::DingTalkFake fake;

    void SetUp() override {
        // Clears variables the surrounding shell may have set. Otherwise they could supply a
        // setting that a test leaves out on purpose, such as the credentials in the
        // missing-settings test.
        for (const char* name : {"DINGTALK_APP_KEY", "DINGTALK_APP_SECRET", "DINGTALK_WEBHOOK_URL", "DINGTALK_WEBHOOK_SECRET",
                                 "DINGTALK_BASE_URL", "IM_PLATFORM"})
            set_env(name, std::nullopt);
        // The slash added to the address is deliberate: the first test expects client.base_url()
        // to come back without it, which shows that the client trims it.
        write_section({{"app_key", fake.options().app_key}, {"app_secret", fake.options().app_secret}, {"base_url", fake.base_url() + "/"}});
    }
    // Replaces the whole user config file instead of merging into it. Writing only base_url
    // therefore also drops the app_key and app_secret that SetUp stored, which is how a test gets
    // a client without credentials.
    void write_section(const ordered_json& section) {
        test::write_file(config::g_config.user_config_path(), utils::json_dumps(ordered_json{{"im", {{"dingtalk", section}}}}));
    }
    test::RecordedRequest last_request_to(const std::string& path) {
        const auto all = fake.requests_to(path);
        // Calling back() on an empty vector is undefined behaviour, so a missing request is
        // recorded as a failure and an empty request is returned. ADD_FAILURE does not stop the
        // test, so checks in the caller may fail as well after this one.
        if (all.empty()) {
            ADD_FAILURE() << "no request to " << path;
            return {};
        }
        return all.back();
    }
    // Runs `work` and answers the IMError it raises (its kind, message and code).
    template <typename T>
    std::optional<std::tuple<std::string, std::string, int>> error_of(boost::asio::awaitable<T> work) {
        // Catches IMError and its subclasses by reference, so kind_name() can still tell an
        // IMAuthError from a plain IMError. Other exceptions, such as a JSON parse error, pass
        // through and fail the test unless it expects them.
        try {
            run_async(std::move(work));
        } catch (const IMError& e) {
            EXPECT_EQ(e.platform(), "dingtalk");
            return std::make_tuple(std::string(e.kind_name()), e.message(), e.code());
        }
        // An empty result means the work finished without an IMError. Callers assert that there is
        // a value before they dereference it.
        return std::nullopt;
    }
};

TEST_F(DingTalkPlatformTest, SendsToAGroupOrOneToOneByTheReceiveIdKind) {
    DingTalkPlatform client;
    EXPECT_EQ(client.base_url(), fake.base_url());
    struct Case {
        const char* kind;
        const char* path;
    };
    const Case cases[] = {
        {"openConversationId", "/v1.0/robot/groupMessages/send"},
        {"staffId", "/v1.0/robot/oToMessages/batchSend"},
        {"unionId", "/v1.0/robot/oToMessages/batchSend"},
        {"conversationId", "/v1.0/robot/oToMessages/batchSend"},  // only "openConversationId" is a group
    };
    // The same client serves all four sends, and each must carry "ding-token-1". A client that
    // fetched a token per call would already fail on the second round.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const auto sent = run_async(client.send_message("receiver-1", "你好", "text", c.kind));
        const auto request = last_request_to(c.path);
        EXPECT_EQ(request.header("x-acs-dingtalk-access-token"), "ding-token-1");
        const json body = request.json();
        EXPECT_EQ(body["robotCode"], fake.options().app_key);
        // The two endpoints address the receiver differently: a group is a single string, while a
        // one-to-one send takes an array of users even for one receiver.
        if (std::string(c.kind) == "openConversationId") {
            EXPECT_EQ(body["openConversationId"], "receiver-1");
            EXPECT_FALSE(body.contains("userIds"));
        } else {
            EXPECT_EQ(body["userIds"], json::array({"receiver-1"}));
        }
        EXPECT_EQ(body["msgKey"], "sampleText");
        // msgParam is JSON text inside the JSON body, non-ASCII as it is.
        ASSERT_TRUE(body["msgParam"].is_string());
        // An exact text comparison, so the space after the colon counts. A serializer with compact
        // output would fail here although the JSON means the same.
        EXPECT_EQ(body["msgParam"], "{\"content\": \"你好\"}");
        EXPECT_NE(request.body.find("你好"), std::string::npos);

        EXPECT_TRUE(sent.id.starts_with("query-key-"));
        EXPECT_EQ(sent.chat_id, "receiver-1");
        EXPECT_EQ(sent.sender_id, "bot");
        EXPECT_EQ(sent.content, "你好");
        EXPECT_FALSE(sent.create_time.empty());
        // The message id is the processQueryKey of the reply, and the reply itself stays available
        // in raw.
        EXPECT_EQ(sent.raw["processQueryKey"], sent.id);
    }
    EXPECT_EQ(fake.tokens_issued(), 1u);  // one token serves every call

    // A reply is a group message to the conversation named by the message id.
    run_async(client.reply_message("cid-group", "收到", "markdown"));
    EXPECT_EQ(last_request_to("/v1.0/robot/groupMessages/send").json()["openConversationId"], "cid-group");
}

TEST(DingTalkRobotMessage, KeyAndParameterFollowTheType) {
    struct Case {
        const char* content;
        const char* type;
        const char* key;
        const char* param;
    };
    // Plain text is wrapped to suit its type, and markdown gets the default title "消息". Content
    // that is a JSON object becomes the parameter itself, and a msgKey inside it sets the key and
    // is taken out: the image case ends as sampleImageMsg with only photoURL left. For the file
    // and image types, content that is not an object falls back to sampleText with the original
    // text, so "42" stays the string "42".
    const Case cases[] = {
        {"hi", "text", "sampleText", R"({"content": "hi"})"},
        {"hi", "sampleText", "sampleText", R"({"content": "hi"})"},
        {"**粗体**", "markdown", "sampleMarkdown", R"({"title": "消息", "text": "**粗体**"})"},
        {R"({"title":"T","text":"正文"})", "sampleMarkdown", "sampleMarkdown", R"({"title": "T", "text": "正文"})"},
        {R"({"msgKey":"sampleImageMsg","photoURL":"https://x/p.png"})", "image", "sampleImageMsg", R"({"photoURL": "https://x/p.png"})"},
        {R"({"mediaId":"m1","fileName":"a.pdf"})", "sampleFile", "sampleFile", R"({"mediaId": "m1", "fileName": "a.pdf"})"},
        {"hello", "sampleFile", "sampleText", R"({"content": "hello"})"},
        {"42", "sampleFile", "sampleText", R"({"content": "42"})"},  // JSON, but no object
        {"[1,2]", "image", "sampleText", R"({"content": "[1,2]"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.content);
        const auto m = DingTalkPlatform::robot_message(c.content, c.type);
        EXPECT_EQ(m.msg_key, c.key);
        // Compared as text, so key order and spacing are part of the expectation. The compact
        // object in the sampleMarkdown row comes out with spaces, which shows that it is parsed
        // and written again, not passed through.
        EXPECT_EQ(m.msg_param, c.param);
    }
}

TEST_F(DingTalkPlatformTest, InvalidAuthenticationFetchesOneNewTokenAndRepeatsOnce) {
    DingTalkPlatform client;
    const std::string path = "/v1.0/robot/groupMessages/send";
    // Once: a new token, the request repeated, success.
    fake.rest().enqueue(path, ScriptedReply::json({{"code", "InvalidAuthentication"}, {"message", "token 已过期"}}, 401));
    // The only queued reply is the 401, so the repeated request gets the fake's normal success
    // answer. The caller sees one successful send, though two requests went out.
    const auto sent = run_async(client.send_message("cid", "x", "text", "openConversationId"));
    EXPECT_FALSE(sent.id.empty());
    EXPECT_EQ(fake.tokens_issued(), 2u);
    EXPECT_EQ(fake.requests_to(path).back().header("x-acs-dingtalk-access-token"), "ding-token-2");

    // Twice: one more token, one repeat, then the error names the code.
    for (int i = 0; i < 2; ++i)
        fake.rest().enqueue(path, ScriptedReply::json({{"code", "InvalidAuthentication"}, {"message", "token 无效"}}, 401));
    const auto error = error_of(client.send_message("cid", "x", "text", "openConversationId"));
    ASSERT_TRUE(error);
    // DingTalk's code is a word here, so it can only appear in the message and the numeric code
    // stays 0. The kind is the plain IMError, not IMAuthError.
    EXPECT_EQ(*error, std::make_tuple(std::string("IMError"), std::string("钉钉 API 错误 InvalidAuthentication：token 无效"), 0));
    EXPECT_EQ(fake.tokens_issued(), 3u);
    // The first send made two requests, with tokens 1 and 2. The second started with the cached
    // token 2, was refused, fetched token 3 and repeated once, which gives three tokens and four
    // requests. A higher number here would mean that the retry is no longer limited to one.
    EXPECT_EQ(fake.requests_to(path).size(), 4u);
}

TEST_F(DingTalkPlatformTest, MapsErrorRepliesToTheErrorKinds) {
    DingTalkPlatform client;
    struct Case {
        json reply;
        const char* kind;  // nullptr: the reply is given to the operation
        const char* message;
        int code;
    };
    // Two reply shapes are covered. A numeric errcode other than 0 is an error whose number is
    // kept, with "unknown error" standing in when errmsg is absent. A string code is an error only
    // when a message comes with it and the code is not "0"; its numeric code is then 0.
    const Case cases[] = {
        {{{"errcode", 40001}, {"errmsg", "bad"}}, "IMAuthError", "钉钉 API 权限不足：bad", 40001},
        {{{"errcode", 40014}, {"errmsg", "bad"}}, "IMAuthError", "钉钉 API 权限不足：bad", 40014},
        {{{"errcode", 42001}, {"errmsg", "bad"}}, "IMAuthError", "钉钉 API 权限不足：bad", 42001},
        {{{"errcode", 40078}, {"errmsg", "gone"}}, "IMNotFoundError", "资源不存在：gone", 40078},
        {{{"errcode", 33012}}, "IMError", "钉钉 API 错误 33012：unknown error", 33012},
        {{{"errcode", 0}, {"openConversationId", "cid"}}, nullptr, "", 0},
        {{{"code", "Forbidden.AccessDenied"}, {"message", "无权限"}}, "IMError", "钉钉 API 错误 Forbidden.AccessDenied：无权限", 0},
        {{{"code", "0"}, {"message", "ok"}, {"openConversationId", "cid"}}, nullptr, "", 0},
        {{{"code", "Forbidden"}, {"openConversationId", "cid"}}, nullptr, "", 0},  // no message: not an error
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        // Error rows are sent with status 400 and the others with 200. Since every error row has
        // the same status, the different kinds can only come from the body.
        fake.rest().enqueue("/v1.0/im/conversations/get", ScriptedReply::json(c.reply, c.kind ? 400 : 200));
        const auto error = error_of(client.get_chat("cid"));
        if (!c.kind) {
            EXPECT_FALSE(error);
            continue;
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, std::make_tuple(std::string(c.kind), std::string(c.message), c.code));
    }

    // A reply that is no JSON is a decoding failure, not a platform error.
    fake.rest().enqueue("/v1.0/im/conversations/get", ScriptedReply::text("<html>oops</html>", 400, "text/html"));
    // Goes through run_async directly because error_of catches nothing but IMError.
    EXPECT_THROW(run_async(client.get_chat("cid")), nlohmann::json::parse_error);
    // A rate limit or a server error is worth trying again, whatever its body: the status says so.
    for (const int status : {429, 502}) {
        SCOPED_TRACE(status);
        // HTML again, as in the 400 case above, yet no parse error may surface: for these two
        // statuses the status decides the result, and it also becomes the error's code.
        fake.rest().enqueue("/v1.0/im/conversations/get", ScriptedReply::text("<html>busy</html>", status, "text/html"));
        const auto busy = error_of(client.get_chat("cid"));
        ASSERT_TRUE(busy);
        EXPECT_EQ(std::get<0>(*busy), status == 429 ? "IMRateLimitError" : "IMError");
        EXPECT_EQ(std::get<2>(*busy), status);
    }

    // Operations the platform does not offer raise without a request.
    const auto before = fake.rest().request_count();
    const auto no_lookup = error_of(client.get_message("m"));
    ASSERT_TRUE(no_lookup);
    EXPECT_EQ(std::get<1>(*no_lookup), "钉钉 API 不支持直接按 message_id 获取消息");
    const auto no_search = error_of(client.search_chats("群"));
    ASSERT_TRUE(no_search);
    EXPECT_EQ(std::get<1>(*no_search), "钉钉 API 暂不支持群组搜索，请使用 openConversationId 直接访问");
    EXPECT_EQ(fake.rest().request_count(), before);
}

TEST_F(DingTalkPlatformTest, ReadsConversationsMembersUsersAndMessages) {
    DingTalkPlatform client;

    // The two messages carry their text in different places, messageBody.content.content and
    // text.content, and both must be found. The first has no messageType and so also checks the
    // default "text".
    fake.rest().enqueue("/v1.0/im/conversations/messages/query",
                        ScriptedReply::json({{"messageList",
                                              {{{"messageId", "m1"},
                                                {"messageBody", {{"content", {{"content", "内容"}}}}},
                                                {"openConversationId", "cid"},
                                                {"senderStaffId", "s1"},
                                                {"sendTime", 1700000000000LL}},
                                               {{"messageId", "m2"}, {"text", {{"content", "plain"}}}, {"messageType", "markdown"},
                                                {"conversationId", ""}, {"openConversationId", "ignored"}}}}}));
    const auto messages = run_async(client.list_messages("cid", "openConversationId", 200));
    const json query = last_request_to("/v1.0/im/conversations/messages/query").json();
    // Compares the whole body, so an extra key such as an empty queryStartTime would fail. It also
    // shows the page limit: 200 were asked for and 100 are sent.
    EXPECT_EQ(query, json({{"openConversationId", "cid"}, {"maxResults", 100}}));  // no times when none given
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].content, "内容");
    EXPECT_EQ(messages[0].chat_id, "cid");
    EXPECT_EQ(messages[0].sender_id, "s1");
    EXPECT_EQ(messages[0].msg_type, "text");
    // sendTime arrives as a number and is handed on as decimal text, still in milliseconds.
    EXPECT_EQ(messages[0].create_time, "1700000000000");
    EXPECT_EQ(messages[1].content, "plain");
    EXPECT_EQ(messages[1].chat_id, "");  // present though empty: no fall-back
    EXPECT_EQ(messages[1].msg_type, "markdown");
    // A null list has to read as no messages instead of raising a type error.
    fake.rest().enqueue("/v1.0/im/conversations/messages/query", ScriptedReply::json({{"messageList", nullptr}}));
    EXPECT_TRUE(run_async(client.list_messages("cid", "openConversationId", 5, "1700000000", "1700000600")).empty());
    EXPECT_EQ(last_request_to("/v1.0/im/conversations/messages/query").json(),
              json({{"openConversationId", "cid"}, {"maxResults", 5}, {"queryStartTime", "1700000000"}, {"queryEndTime", "1700000600"}}));

    // Only the JSON string "2" means a group here; the number 2 gives "p2p". The stream receiver's
    // map uses another rule, where "1" or 1 is one-to-one and the remaining types tested are
    // groups, so the two mappings cannot simply be shared.
    for (const auto& [type, expected] : {std::pair{json("2"), "group"}, std::pair{json(2), "p2p"}, std::pair{json("1"), "p2p"}}) {
        fake.rest().enqueue("/v1.0/im/conversations/get",
                            ScriptedReply::json({{"openConversationId", "cid"}, {"name", "群名"}, {"conversationType", type},
                                                 {"memberCount", 12}, {"ownerUserId", "owner"}}));
        const auto chat = run_async(client.get_chat("cid"));
        EXPECT_EQ(chat.chat_type, expected) << type.dump();
        EXPECT_EQ(chat.name, "群名");
        EXPECT_EQ(chat.member_count, 12);
        EXPECT_EQ(chat.owner_id, "owner");
    }

    fake.rest().enqueue("/v1.0/im/conversations/members/query",
                        ScriptedReply::json({{"memberInfoList", {{{"staffId", "s1"}, {"nick", "小王"}, {"unionId", "u1"}}}}}));
    const auto members = run_async(client.list_chat_members("cid", 500));
    // The limit for members is 100 as well, so a request for 500 is cut down instead of being
    // passed on.
    EXPECT_EQ(last_request_to("/v1.0/im/conversations/members/query").json()["maxResults"], 100);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].id, "s1");
    EXPECT_EQ(members[0].name, "小王");
    // A member's unionId is stored in open_id, whereas get_user below puts the same key into
    // union_id.
    EXPECT_EQ(members[0].open_id, "u1");

    // "me" is the GET address; its "result" is the user.
    const auto me = run_async(client.get_user("me"));
    EXPECT_EQ(last_request_to("/v1.0/contact/users/me").method, "GET");
    EXPECT_EQ(me.id, "me-1");
    // The user sits two levels down, as the first entry of result.userList. Its departments are a
    // list of numbers, of which the first is kept as text: [3, 4] becomes "3".
    fake.rest().enqueue("/v1.0/contact/users",
                        ScriptedReply::json({{"result",
                                              {{"userList",
                                                {{{"userid", "u-7"}, {"nick", "七"}, {"orgEmail", "q@x"}, {"unionId", "un"},
                                                  {"deptIdList", {3, 4}}}}}}}}));
    const auto user = run_async(client.get_user("u-7"));
    EXPECT_EQ(last_request_to("/v1.0/contact/users").json()["staffIds"], json::array({"u-7"}));
    EXPECT_EQ(user.id, "u-7");
    EXPECT_EQ(user.name, "七");
    EXPECT_EQ(user.email, "q@x");
    EXPECT_EQ(user.union_id, "un");
    EXPECT_EQ(user.department, "3");
    const auto missing = error_of(client.get_user("nobody"));  // the fake's default: an empty userList
    ASSERT_TRUE(missing);
    // The fake's reply is no error in itself. The client turns the empty list into a not-found
    // error, hence the code 0.
    EXPECT_EQ(*missing, std::make_tuple(std::string("IMNotFoundError"), std::string("用户不存在：nobody"), 0));

    fake.rest().enqueue("/v1.0/contact/users/search", ScriptedReply::json({{"result", nullptr}}));
    EXPECT_TRUE(run_async(client.search_users("王", 80)).empty());
    // User search has a lower limit than the other reads: 80 is cut to 50. The null result queued
    // above must again give an empty list.
    EXPECT_EQ(last_request_to("/v1.0/contact/users/search").json(), json({{"query", "王"}, {"maxResults", 50}}));
}

TEST_F(DingTalkPlatformTest, UploadsAndDownloadsMedia) {
    DingTalkPlatform client;
    const auto image = home() / "图.jpg";
    test::write_file(image, "JPEGDATA");
    EXPECT_TRUE(run_async(client.upload_image(image.string())).starts_with("media-"));
    auto request = last_request_to("/v1.0/robot/mediaFiles/upload");
    EXPECT_EQ(request.target, "/v1.0/robot/mediaFiles/upload?robotCode=" + fake.options().app_key + "&mediaType=image");
    EXPECT_NE(request.body.find("name=\"media\""), std::string::npos);
    // The part's type follows the file extension for upload_image. The same .jpg sent through
    // upload_file below goes out as application/octet-stream.
    EXPECT_NE(request.body.find("Content-Type: image/jpeg"), std::string::npos);
    EXPECT_NE(request.body.find("JPEGDATA"), std::string::npos);
    EXPECT_TRUE(request.header("Content-Type")->starts_with("multipart/form-data"));

    // The second argument reaches the mediaType parameter as given, even though the file is a
    // picture.
    run_async(client.upload_file(image.string(), "voice"));
    request = last_request_to("/v1.0/robot/mediaFiles/upload");
    EXPECT_NE(request.target.find("mediaType=voice"), std::string::npos);
    EXPECT_NE(request.body.find("application/octet-stream"), std::string::npos);

    const auto saved = home() / "saved.bin";
    // The fake's reply body contains the path it was asked for, so the saved file reveals how the
    // key was encoded. With "/" written as %2F, the ".." inside the key cannot act as a parent
    // directory.
    EXPECT_EQ(run_async(client.download_file("key/../x", saved.string())), saved.string());
    // The key stays one path segment.
    EXPECT_EQ(test::read_file(saved), "file-bytes:/v1.0/robot/mediaFiles/key%2F..%2Fx/download");
}

TEST_F(DingTalkPlatformTest, TokenRefusalAndMissingSettings) {
    write_section({{"app_key", fake.options().app_key}, {"app_secret", "wrong"}, {"base_url", fake.base_url()}});
    DingTalkPlatform refused;
    const auto error = error_of(refused._get_token());
    ASSERT_TRUE(error);
    EXPECT_EQ(std::get<0>(*error), "IMAuthError");
    // The error quotes the server's reply as JSON text, so only its beginning is compared.
    EXPECT_TRUE(std::get<1>(*error).starts_with("钉钉 Token 获取失败：{\"code\": \"invalidClientIdOrSecret\""));
    // The quoted reply must not bring the configured secret into the error text, where it could
    // end up in logs.
    EXPECT_EQ(std::get<1>(*error).find("wrong"), std::string::npos);

    write_section({{"base_url", fake.base_url()}});
    try {
        // The constructor itself must throw, so a client without usable settings never exists.
        // FAIL is reached only if it does not.
        DingTalkPlatform none;
        FAIL() << "made without credentials";
    } catch (const IMAuthError& e) {
        EXPECT_EQ(e.message(), "钉钉配置缺失：请在 " + config::g_config.user_config_path().string() +
                                   " 的 im.dingtalk 节填写 app_key + app_secret（完整模式）或 webhook_url（仅发送模式）");
    }
    // The factory knows the name.
    write_section({{"app_key", "k"}, {"app_secret", "s"}});
    // Surrounding spaces and letter case in the platform name are ignored. The temporary returned
    // by get_platform lives until the end of this statement, and the pointer is not kept beyond
    // it.
    EXPECT_NE(dynamic_cast<DingTalkPlatform*>(get_platform(" DingTalk ").get()), nullptr);
}

TEST_F(DingTalkPlatformTest, WebhookOnlySendsSignedAndKeepsItsTokenOutOfErrors) {
    test::DingTalkFake::Options options;
    // A second fake is needed because the signing secret is fixed through the options at
    // construction, and the fixture's own fake was built with the defaults.
    options.webhook_secret = "SEC-signing-secret";
    test::DingTalkFake signing(options);
    // An app key without its secret: webhook-only.
    write_section({{"app_key", "k"}, {"webhook_url", signing.webhook_url()}, {"webhook_secret", "SEC-signing-secret"}});
    DingTalkPlatform client;
    EXPECT_TRUE(client.webhook_only());
    const auto sent = run_async(client.send_message("ignored", "告警", "text", "openConversationId"));
    // The receiver argument has no effect in webhook mode, and neither a message id nor a chat id
    // comes back. Callers cannot use this result to reply or look the message up.
    EXPECT_EQ(sent.id, "");
    EXPECT_EQ(sent.chat_id, "");
    EXPECT_EQ(sent.sender_id, "bot");
    run_async(client.send_message("", "**告警**", "markdown"));
    const auto posts = signing.requests_to("/robot/send");
    ASSERT_EQ(posts.size(), 2u);
    // The webhook takes a different body from the robot API: the content is a nested JSON object
    // under the name of the type, not JSON text in msgParam, and there is no robotCode.
    EXPECT_EQ(posts[0].json(), json({{"msgtype", "text"}, {"text", {{"content", "告警"}}}}));
    EXPECT_EQ(posts[1].json(), json({{"msgtype", "markdown"}, {"markdown", {{"title", "消息"}, {"text", "**告警**"}}}}));
    EXPECT_NE(posts[0].target.find("&timestamp="), std::string::npos);  // the fake checked the signature

    try {
        run_async(client._get_token());
        FAIL() << "a token in webhook-only mode";
    } catch (const IMWebhookOnlyError& e) {
        EXPECT_EQ(e.message(), "Webhook 模式不支持此操作，请配置 DINGTALK_APP_KEY 和 DINGTALK_APP_SECRET");
    }

    // A refused post names the platform's message; a wrong signature is refused by the fake.
    write_section({{"webhook_url", signing.webhook_url()}, {"webhook_secret", "other-secret"}});
    DingTalkPlatform badly_signed;
    const auto refused = error_of(badly_signed.send_message("", "x"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(std::get<1>(*refused), "Webhook 发送失败：sign not match");

    // A transfer failure whose text quotes the address leaves the token out: the webhook redirects
    // elsewhere, which the client refuses, naming the target.
    signing.rest().enqueue("/robot/send", [&] {
        ScriptedReply r;
        r.status = 302;
        r.headers = {{"Location", "http://localhost:" + std::to_string(signing.rest().port()) + "/robot/send?access_token=hook-token"}};
        return r;
    }());
    write_section({{"webhook_url", signing.webhook_url()}, {"webhook_secret", "SEC-signing-secret"}});
    DingTalkPlatform redirected;
    try {
        run_async(redirected.send_message("", "x"));
        FAIL() << "redirect followed";
    } catch (const net::HttpError& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.find("hook-token"), std::string::npos) << text;
        EXPECT_EQ(text.find("SEC-signing-secret"), std::string::npos) << text;
        // Gives the two checks above their meaning: an error that left out the address altogether
        // would pass them without any masking having taken place.
        EXPECT_NE(text.find("<webhook query>"), std::string::npos) << text;  // the target was named, masked
    }
}

TEST(DingTalkWebhookSignature, MatchesTheNpmRobotSender) {
    // The secret mixes "+", "/", "=" and a non-ASCII character, so a difference in how the two
    // implementations turn the key into bytes would change the signature.
    const std::string secret = "SEC0123456789abcdef+/=中";
    const std::int64_t ts = 1700000000123;
    const std::string url = DingTalkPlatform::signed_webhook_url("https://h/robot/send?access_token=t", secret, ts);
    const auto sign_at = url.find("&sign=");
    ASSERT_NE(sign_at, std::string::npos);
    EXPECT_EQ(url.substr(0, sign_at), "https://h/robot/send?access_token=t&timestamp=1700000000123");
    // Skips the six characters of "&sign=". The signature is the last parameter, so the rest of
    // the string is the encoded value.
    const std::string ours = url.substr(sign_at + 6);
    EXPECT_EQ(ours.find_first_of("+="), std::string::npos);  // "+" and "=" encoded, "/" as it is

    const auto node = skill::find_program("node");
    const auto module = test::source_dir() / ".deps" / "npm" / "node_modules" / "dingtalk-robot-sender" / "lib" / "sign.js";
    // Skipping happens only here, so the URL layout and the encoding are checked even on a machine
    // without node.
    if (!node || !fs::exists(module)) GTEST_SKIP() << "node or the npm package dingtalk-robot-sender is missing (scripts/setup.sh installs it)";
    skill::ProcessSpec spec;
    // With -e, node puts the first extra argument at process.argv[1]. The values are passed as
    // arguments instead of being pasted into the script, so the characters in the secret need no
    // quoting. The signed text is the timestamp, a newline and the secret.
    spec.argv = {node->string(), "-e",
                 "const sign = require(require('path').resolve(process.argv[1]));"
                 "process.stdout.write(decodeURIComponent(sign(process.argv[2], process.argv[3] + '\\n' + process.argv[2])));",
                 module.string(), secret, std::to_string(ts)};
    spec.timeout = std::chrono::seconds(30);
    const auto result = skill::run_process_sync(spec);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // The sender encodes "/" too; decoded, both are the same signature.
    std::string decoded;
    // Undoes the percent encoding: "%2B" is read as hexadecimal 2B, which is 43, the character
    // "+". The extra step of 2 together with the loop's own increment passes over all three
    // characters. A bare "+" needs no special handling, since the check above has ruled it out.
    for (std::size_t i = 0; i < ours.size(); ++i) {
        if (ours[i] == '%') {
            decoded += static_cast<char>(std::stoi(ours.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            decoded += ours[i];
        }
    }
    EXPECT_EQ(decoded, result.out);
}

}  // namespace
}  // namespace tovalin::im::platform
