// The messaging helpers against the fake Feishu platform: what each call asks the platform for, the
// chat-by-name choice, and cards sent as interactive JSON text.

#include <gtest/gtest.h>

#include "im/messaging.h"
#include "middleware/config/config_manager.h"
#include "support/im/feishu_fake.h"
#include "support/run_async.h"
#include "support/temp_home.h"
#include "utils/text.h"

namespace tovalin::im {
namespace {

using test::FeishuFake;
using test::run_async;
using Json = MessagingJson;

// Runs the messaging helpers to completion and checks two sides of each call: the JSON handed back
// and what the fake platform recorded. SetUp writes a config file that points at the fixture's own
// fake server, and the helpers find credentials and address there, not through arguments. The
// chat-by-name test makes a new fake per row and rewrites that file, so it relies on the helpers
// reading the configuration again on later calls. Where a test indexes into the recorded messages,
// it first asserts their number, because an index past the end would crash the whole run.
class MessagingTest : public test::TempHome {
protected:
    // The variables are removed so that settings from the shell running the tests cannot mix with
    // the file written below.
    void SetUp() override {
        for (const char* name : {"FEISHU_APP_ID", "FEISHU_APP_SECRET", "FEISHU_WEBHOOK_URL", "FEISHU_BASE_URL",
                                 "IM_PLATFORM", "DINGTALK_APP_KEY", "DINGTALK_APP_SECRET"})
            set_env(name, std::nullopt);
        // The fake is a fixture member and so already has its address here. The DingTalk pair is
        // there for the error test, which has to get as far as the chat search.
        test::write_file(config::g_config.user_config_path(),
                         utils::json_dumps(Json{{"im",
                                                 {{"feishu",
                                                   {{"app_id", FeishuFake::kAppId},
                                                    {"app_secret", FeishuFake::kAppSecret},
                                                    {"base_url", fake.base_url()}}},
                                                  {"dingtalk", {{"app_key", "ding_key"}, {"app_secret", "ding_secret"}}}}}}));
    }

    // Searches from the newest request backwards, so a test can call one endpoint several times
    // and look at the latest call. When nothing matches, the failure is recorded without stopping
    // the test, and the empty map makes a following lookup give an empty string.
    std::map<std::string, std::string> last_query_to(const std::string& path) {
        const auto all = fake.server().requests();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->path == path) return FeishuFake::query_of(*it);
        }
        ADD_FAILURE() << "no request to " << path;
        return {};
    }

    // A new fixture object is built for each test, so recorded requests and prepared failures do
    // not carry over.
    FeishuFake fake;
};

TEST_F(MessagingTest, TextMessageIsSentAndMappedWithoutRaw) {
    const Json sent = run_async(send_text_message("ou_alice", "你好", "open_id", "feishu"));
    ASSERT_TRUE(fake.wait_for_sent(1));
    EXPECT_EQ(fake.sent()[0]["receive_id"], "ou_alice");
    EXPECT_EQ(fake.sent()[0]["receive_id_type"], "open_id");
    EXPECT_EQ(fake.sent()[0]["msg_type"], "text");
    // Checks presence, not content: a message that is no reply still has to carry root_id and
    // parent_id, so that callers can read the keys without testing for them.
    for (const char* key : {"id", "chat_id", "sender_id", "content", "msg_type", "create_time", "root_id", "parent_id"})
        EXPECT_TRUE(sent.contains(key)) << key;
    EXPECT_FALSE(sent.contains("raw"));
    // The id comes from the platform's answer, not from anything the caller supplied.
    EXPECT_EQ(sent["id"], fake.sent()[0]["message_id"]);
}

TEST_F(MessagingTest, RecentMessagesAskForAtMostFiftyNewestFirst) {
    // Sixty messages, one second apart, exceed the cap of fifty by ten. Number 59 has the latest
    // time, so it must come first in a newest-first listing.
    for (int i = 0; i < 60; ++i) {
        fake.add_message({{"message_id", "om_" + std::to_string(i)},
                          {"chat_id", "oc_chat"},
                          {"msg_type", "text"},
                          {"create_time", std::to_string(1'700'000'000'000LL + i * 1000)},
                          {"body", {{"content", utils::json_dumps(Json{{"text", "m" + std::to_string(i)}})}}}});
    }
    // The 80 asked for is cut to 50 in the request itself. If it were trimmed only after the
    // reply, the page_size check below would fail.
    const Json listed = run_async(get_recent_messages("oc_chat", 80, {}, {}, "feishu"));
    EXPECT_EQ(last_query_to("/open-apis/im/v1/messages")["page_size"], "50");
    ASSERT_EQ(listed.size(), 50U);
    EXPECT_EQ(listed[0]["id"], "om_59");

    // A number under the cap goes through unchanged, which shows that 50 is a limit and not a
    // fixed page size.
    run_async(get_recent_messages("oc_chat", 5, {}, {}, "feishu"));
    EXPECT_EQ(last_query_to("/open-apis/im/v1/messages")["page_size"], "5");
    EXPECT_EQ(last_query_to("/open-apis/im/v1/messages")["container_id_type"], "chat_id");

    // Threads go through the same endpoint and the same cap, 99 becoming 50, but the container is
    // the thread id.
    run_async(get_thread_messages("omt_thread", 99, "feishu"));
    auto thread_query = last_query_to("/open-apis/im/v1/messages");
    EXPECT_EQ(thread_query["page_size"], "50");
    EXPECT_EQ(thread_query["container_id"], "omt_thread");
}

TEST_F(MessagingTest, ChatByNameTable) {
    struct Case {
        const char* label;
        std::vector<std::string> chats;  // names; ids are "oc_" + position
        std::string expect_sent_to;      // empty: nothing sent
        std::string expect_chat_name;
    };
    // The rows fix the order of choice for "Ops". An exact name wins even with partial matches on
    // both sides of it, a single partial match is accepted, and two partial matches are refused
    // rather than guessed at.
    const std::vector<Case> cases = {
        {"exact among partial", {"Ops East", "Ops", "Ops West"}, "oc_1", "Ops"},
        {"one partial", {"Ops East"}, "oc_0", "Ops East"},
        {"two partial", {"Ops East", "Ops West"}, "", ""},
        {"none", {"Sales"}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A server of its own per row keeps the chats and sent messages of earlier rows out of
        // this one's search.
        FeishuFake local;
        test::write_file(config::g_config.user_config_path(),
                         utils::json_dumps(Json{{"im",
                                                 {{"feishu",
                                                   {{"app_id", FeishuFake::kAppId},
                                                    {"app_secret", FeishuFake::kAppSecret},
                                                    {"base_url", local.base_url()}}}}}}));
        for (std::size_t i = 0; i < c.chats.size(); ++i)
            local.add_chat({{"chat_id", "oc_" + std::to_string(i)}, {"name", c.chats[i]}, {"chat_type", "group"}});

        const Json result = run_async(send_to_chat_by_name("Ops", "部署完成", "feishu"));
        if (c.expect_sent_to.empty()) {
            EXPECT_TRUE(local.sent().empty());
            ASSERT_TRUE(result.contains("error"));
            // Tells the two refusals apart by the number of chats: two means ambiguous, one means
            // no match. A new refusal row with two chats would therefore be held to the ambiguous
            // wording.
            if (c.chats.size() == 2) {
                EXPECT_EQ(result["error"], "找到 2 个匹配群组，请提供更精确的群名");
                // The candidates let the caller ask again with a full name, and they keep the
                // order in which the chats were added.
                EXPECT_EQ(result["candidates"], Json::parse(R"([{"name":"Ops East","id":"oc_0"},{"name":"Ops West","id":"oc_1"}])"));
            } else {
                EXPECT_EQ(result["error"], "未找到名称包含「Ops」的群组，请确认机器人已加入该群");
                EXPECT_FALSE(result.contains("candidates"));
            }
        } else {
            ASSERT_EQ(local.sent().size(), 1U);
            EXPECT_EQ(local.sent()[0]["receive_id"], c.expect_sent_to);
            EXPECT_EQ(local.sent()[0]["receive_id_type"], "chat_id");
            EXPECT_EQ(result["chat_name"], c.expect_chat_name);
            EXPECT_FALSE(result.contains("error"));
        }
    }
}

TEST_F(MessagingTest, CardObjectGoesAsInteractiveJsonTextAndTextCardUnchanged) {
    const Json card = {{"header", {{"title", {{"tag", "plain_text"}, {"content", "构建结果"}}}}}, {"elements", Json::array()}};
    run_async(send_card_message("oc_chat", card, "chat_id", "feishu"));
    // This Json holds a string, not a parsed object. It must reach the platform as it stands, and
    // the space after the colon would show if it were parsed and written again or quoted a second
    // time.
    run_async(send_card_message("oc_chat", Json("{\"elements\": []}"), "chat_id", "feishu"));
    ASSERT_TRUE(fake.wait_for_sent(2));
    const auto sent = fake.sent();
    EXPECT_EQ(sent[0]["msg_type"], "interactive");
    const std::string text = sent[0]["content"].get<std::string>();
    EXPECT_NE(text.find("构建结果"), std::string::npos) << "non-ASCII kept: " << text;
    // Compared after parsing, so the check does not depend on the spacing the writer chooses.
    EXPECT_EQ(Json::parse(text), card);
    EXPECT_EQ(sent[1]["content"], "{\"elements\": []}");
}

TEST_F(MessagingTest, ErrorsReachTheCaller) {
    // Arms one failure for the reply path, so the helper has to turn the platform's error code
    // into an exception instead of returning it as a result.
    fake.fail_next("/open-apis/im/v1/messages/om_x/reply", 230011, "message withdrawn");
    EXPECT_THROW(run_async(reply_to_message("om_x", "hi", "text", "feishu")), platform::IMError);
    EXPECT_THROW(run_async(get_message("om_missing", "feishu")), platform::IMError);
    // DingTalk has no chat search: its error comes through, no error map.
    EXPECT_THROW(run_async(send_to_chat_by_name("Ops", "hi", "dingtalk")), platform::IMError);
    // An unknown platform name fails with the same exception type, so one handler covers both
    // selection and call errors.
    EXPECT_THROW(run_async(send_text_message("x", "hi", "open_id", "nosuch")), platform::IMError);
}

}  // namespace
}  // namespace tovalin::im
