// The DingTalk channel with its real receiver and API client against the fake DingTalk on 127.0.0.1:
// the too-old rules, one-to-one and group answers, webhook bodies and their signature, health that
// follows the stream connection, and the whole path through the gateway manager to the real agent.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "middleware/config/config_manager.h"
#include "middleware/im/gateway/channels/dingtalk.h"
#include "middleware/im/gateway_starter.h"
#include "middleware/im/im_platform/dingtalk/receiver.h"
#include "middleware/storage/database.h"
#include "middleware/storage/models.h"
#include "shared/chat/chat_manager.h"
#include "support/fake_llm_servers.h"
#include "support/im/dingtalk_fake.h"
#include "support/im/gateway_home.h"
#include "support/loop_thread.h"
#include "support/temp_home.h"
#include "utils/digest.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace tovalin::im {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Polls every 2 ms on the calling thread. The condition is checked before the deadline, so it runs
// at least once, and a condition that comes true during the last sleep still counts as success.
// The steady clock keeps the limit unaffected by changes of the wall clock.
bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Wall-clock milliseconds since the epoch, the form createAt takes. Tests that leave the adapter
// on its real clock stamp their messages with this, so that they do not count as older than the
// start.
long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The message id is built from the text, so two messages with the same text would share an id; a
// test that pushes several has to vary the text. Both senderStaffId and senderId are filled, which
// lets a test see which of the two is taken as the sender.
json robot_message(const std::string& text, const std::string& conversation_type, long long create_at) {
    return {{"conversationId", "cid-group-1"},
            {"conversationType", conversation_type},
            {"msgId", "msg-" + text},
            {"senderNick", "张三"},
            {"senderStaffId", "staff-1"},
            {"senderId", "$:LWCP_v1:$sender"},
            {"createAt", create_at},
            {"msgtype", "text"},
            {"text", {{"content", text}}}};
}

// Coroutines of the adapter are run on the loop thread through loop.run, while the test body waits
// on its own thread. The real configuration is a file that SetUp writes, and messages the adapter
// hands on end up in the received list.
class DingTalkChannelTest : public test::TempHome {
protected:
    test::DingTalkFake fake;
    test::LoopThread loop;  // the gateway loop
    std::shared_ptr<DingTalkAdapter> adapter = std::make_shared<DingTalkAdapter>(ordered_json{{"app_key", "ignored"}});
    // Guards the received list, which the message handler fills while the test thread polls its
    // size.
    std::mutex mutex;
    std::vector<GatewayMessage> received;
    // Seconds since the epoch. Tests multiply it by 1000 for message times, giving
    // 1'700'000'000'000 ms. The adapter reads this member through a lambda, so a later change here
    // would move the adapter's time too.
    double clock = 1'700'000'000.0;

    void SetUp() override {
        // Clears what the surrounding environment may have set, so that the outcome depends on the
        // section written below and not on the machine.
        for (const char* name : {"DINGTALK_APP_KEY", "DINGTALK_APP_SECRET", "DINGTALK_WEBHOOK_URL", "DINGTALK_WEBHOOK_SECRET", "DINGTALK_BASE_URL"})
            set_env(name, std::nullopt);
        write_section({{"app_key", fake.options().app_key}, {"app_secret", fake.options().app_secret}, {"base_url", fake.base_url()}});
        adapter->on_message([this](GatewayMessage m) {
            std::lock_guard lock(mutex);
            received.push_back(std::move(m));
        });
        // Retry waits of 5 to 20 ms keep the reconnect test short. The tuning is registered before
        // any start, so it is in place when a stream receiver is made.
        adapter->set_stream_tuning([](platform::DingTalkReceiver& r) {
            r.stream_options().retry_initial = 5ms;
            r.stream_options().retry_max = 20ms;
        });
    }
    // Some tests have already stopped the adapter, and others never got it started, so stop has to
    // bear being called again or without a successful start. It runs before the base class takes
    // the home directory down.
    void TearDown() override {
        loop.run(adapter->stop());
        TempHome::TearDown();
    }
    // Replaces the whole user configuration, not just the keys passed in. Writing a section with a
    // webhook address alone therefore also removes the app key and secret from SetUp.
    void write_section(const ordered_json& section) {
        test::write_file(config::g_config.user_config_path(), utils::json_dumps(ordered_json{{"im", {{"dingtalk", section}}}}));
    }
    // The clock is set before initialize and start, so the adapter's start moment lies at the same
    // fixed time from which the tests compute their message ages. Tests with real message times
    // pass false and keep the real clock.
    void start(ConnectionMode mode, bool fixed_clock = true) {
        if (fixed_clock) adapter->set_clock([this] { return clock; });
        ConnectionConfig config;
        config.channel_account = "dingtalk_main";
        loop.run(adapter->initialize(config, mode));
        loop.run(adapter->start());
    }
    std::size_t received_count() {
        std::lock_guard lock(mutex);
        return received.size();
    }
    // Builds the flat, all-string form the adapter gets from its receiver, not the nested body the
    // platform sends. The creation time is the one part that varies; at_users and raw are left out
    // on purpose of the checks on their defaults.
    platform::IMIncomingMessage stream_message(const std::string& create_time) {
        platform::IMIncomingMessage m;
        m.fields = {{"id", "m"}, {"chat_id", "cid"}, {"sender_id", "staff-1"}, {"content", "hi"}, {"msg_type", "text"},
                    {"create_time", create_time}, {"chat_type", "p2p"}};
        return m;
    }
};

TEST_F(DingTalkChannelTest, DropsMessagesFromBeforeItsStartAndWhileStopping) {
    start(ConnectionMode::WEBHOOK);  // no stream: messages are handed in as the receiver would
    struct Case {
        std::string create_time;
        bool handed_on;
    };
    // With the fixed clock this is 1'700'000'000'000. The first case is then 1'699'999'994'999,
    // which is 5'001 ms before the start and dropped; the second is 1'699'999'995'001, which is
    // 4'999 ms before it and handed on.
    const long long start_ms = static_cast<long long>(clock * 1000);
    // The value in seconds is 1'699'999'994, six seconds before the start. A time that is no
    // number, or is empty, does not count as old: such a message is handed on rather than lost.
    const Case cases[] = {
        {std::to_string(start_ms - 5'001), false},                     // more than 5 s before the start
        {std::to_string(start_ms - 4'999), true},                      // within the 5 s
        {std::to_string(static_cast<long long>(clock) - 6), false},   // seconds work too
        {std::to_string(start_ms + 60'000), true},
        {"not a number", true},
        {"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.create_time);
        const auto before = received_count();
        // The count is read right after this call, so the adapter must have finished handing the
        // message on by the time the call returns.
        loop.call([&] { adapter->on_stream_message(stream_message(c.create_time)); });
        // Comparing with the count taken just before shows a message handed on twice as well as
        // one wrongly kept or dropped.
        EXPECT_EQ(received_count(), before + (c.handed_on ? 1 : 0));
    }
    // The first entry comes from the second case, since the first case was dropped. The cases
    // differ in their creation time alone, so one message is enough to check the other fields.
    const auto m = received.front();
    EXPECT_EQ(m.channel_type, ChannelType::DINGTALK);
    EXPECT_EQ(m.channel_account, "dingtalk_main");
    EXPECT_EQ(m.chat_id, "cid");
    EXPECT_EQ(m.sender_id, "staff-1");
    EXPECT_EQ(m.metadata["chat_type"], "p2p");
    EXPECT_EQ(m.metadata["message_id"], "m");
    // The message set neither of these fields, yet readers of the metadata find an empty array and
    // an empty object instead of null.
    EXPECT_EQ(m.metadata["at_users"], ordered_json::array());
    EXPECT_EQ(m.metadata["raw"], ordered_json::object());

    loop.run(adapter->stop());
    const auto before = received_count();
    // An empty creation time was accepted above, so age cannot be the reason this message is
    // dropped: the stop is.
    loop.call([&] { adapter->on_stream_message(stream_message("")); });
    EXPECT_EQ(received_count(), before);
}

TEST_F(DingTalkChannelTest, AnswersOneToOneToTheSenderOrAsAGroupMessage) {
    start(ConnectionMode::WEBHOOK);
    struct Case {
        const char* chat_type;
        const char* sender;
        const char* path;
        // Just the keys that tell the recipient; the loop below compares these and leaves other
        // keys of the body alone.
        json target;
    };
    // The one-to-one path needs both the chat type "p2p" and a sender that is not empty. If either
    // is missing, the answer goes to the conversation id through the group path, as the third case
    // shows for "p2p" without a sender.
    const Case cases[] = {
        {"p2p", "staff-1", "/v1.0/robot/oToMessages/batchSend", {{"userIds", {"staff-1"}}}},
        {"group", "staff-1", "/v1.0/robot/groupMessages/send", {{"openConversationId", "cid-group-1"}}},
        {"p2p", "", "/v1.0/robot/groupMessages/send", {{"openConversationId", "cid-group-1"}}},
        // A webhook-parsed message carries the platform's own type: answered as a group message.
        {"1", "staff-1", "/v1.0/robot/groupMessages/send", {{"openConversationId", "cid-group-1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.chat_type) + "/" + c.sender);
        const auto id = loop.run(adapter->send_message("cid-group-1", "答复", "text",
                                                       ordered_json{{"sender_id", c.sender}, {"chat_type", c.chat_type}}));
        EXPECT_TRUE(id.starts_with("query-key-"));
        // Three of the cases share the group path and the fake keeps earlier requests, so the last
        // one is the request this case made.
        const json body = fake.requests_to(c.path).back().json();
        for (const auto& [key, value] : c.target.items()) EXPECT_EQ(body[key], value);
        // The parameter is JSON text inside a JSON body, so it is compared as a string, including
        // the space after the colon.
        EXPECT_EQ(body["msgParam"], "{\"content\": \"答复\"}");
    }
    // This call names no sender, so there is nobody to address one-to-one and the chat id goes out
    // as the conversation id.
    const auto id = loop.run(adapter->send_to_chat("cid-9", "群消息"));
    EXPECT_EQ(fake.requests_to("/v1.0/robot/groupMessages/send").back().json()["openConversationId"], "cid-9");
    EXPECT_TRUE(id.starts_with("query-key-"));
    // The recipient comes from the metadata: with "p2p" and "staff-2" the answer goes to that
    // user, and neither the message id nor "cid-9" decides the route.
    loop.run(adapter->reply_message("ignored-id", "回复", "cid-9", ordered_json{{"sender_id", "staff-2"}, {"chat_type", "p2p"}}));
    EXPECT_EQ(fake.requests_to("/v1.0/robot/oToMessages/batchSend").back().json()["userIds"], json::array({"staff-2"}));
}

TEST_F(DingTalkChannelTest, ParsesWebhookBodies) {
    start(ConnectionMode::WEBHOOK);
    // Leading spaces survive the parsing, the numeric creation time becomes a string, and the
    // conversation type stays "2" as the platform sent it. When both sender ids are present, the
    // staff id is taken.
    const auto text = loop.run(adapter->parse_webhook(ordered_json(robot_message("  hi", "2", 1700000000000LL))));
    ASSERT_EQ(text.size(), 1u);
    EXPECT_EQ(text[0].content, "  hi");
    EXPECT_EQ(text[0].sender_id, "staff-1");
    EXPECT_EQ(text[0].metadata["chat_type"], "2");
    EXPECT_EQ(text[0].metadata["sender_nick"], "张三");
    EXPECT_EQ(text[0].metadata["create_time"], "1700000000000");

    // The content is the text of the markdown object; its title is not mixed in.
    const ordered_json markdown = {{"msgtype", "markdown"}, {"markdown", {{"title", "t"}, {"text", "**md**"}}}, {"conversationId", "c"}};
    EXPECT_EQ(loop.run(adapter->parse_webhook(markdown))[0].content, "**md**");
    // A picture has no text, so its whole object is passed on as JSON text and the type stays
    // "picture". With no staff id in the body, senderId is used as the sender.
    const ordered_json picture = {{"msgtype", "picture"}, {"picture", {{"downloadCode", "dc"}}}, {"senderId", "s-9"}};
    const auto pic = loop.run(adapter->parse_webhook(picture));
    EXPECT_EQ(pic[0].content, "{\"downloadCode\": \"dc\"}");
    EXPECT_EQ(pic[0].msg_type, "picture");
    EXPECT_EQ(pic[0].sender_id, "s-9");

    // This shape has no msgtype and nests its text as content.content. It is still accepted, takes
    // the type "text", and its createTime is read where the other shape has createAt.
    const ordered_json stream_body = {{"conversationId", "c2"}, {"senderId", "s2"}, {"content", {{"content", "正文"}}}, {"createTime", 5}};
    const auto streamed = loop.run(adapter->parse_webhook(stream_body));
    ASSERT_EQ(streamed.size(), 1u);
    EXPECT_EQ(streamed[0].content, "正文");
    EXPECT_EQ(streamed[0].msg_type, "text");
    EXPECT_EQ(streamed[0].metadata["create_time"], "5");

    // A body that is no message, or whose type is empty, gives an empty list and not an exception.
    EXPECT_TRUE(loop.run(adapter->parse_webhook(ordered_json{{"hello", "world"}})).empty());
    EXPECT_TRUE(loop.run(adapter->parse_webhook(ordered_json{{"msgtype", ""}})).empty());
}

TEST_F(DingTalkChannelTest, WebhookNeedsThePlatformsSignatureWithinFiveMinutes) {
    const std::string secret = fake.options().app_secret;
    // The key is used twice: as the HMAC key and as the second line of the signed text. The
    // timestamp is signed as text, so even "12x" can get a matching signature.
    auto sign = [&](const std::string& ts, const std::string& key) {
        return utils::base64_encode(utils::hmac_sha256(key, ts + "\n" + key));
    };
    // An empty optional leaves its header out altogether, which is different from sending an empty
    // value. The lambda reaches the adapter through the fixture, so after the adapter is replaced
    // below it checks the new one.
    auto verify = [&](std::optional<std::string> ts, std::optional<std::string> signature) {
        HeaderMap headers;
        if (ts) headers["Timestamp"] = *ts;  // header names in any case
        if (signature) headers["sign"] = *signature;
        return loop.run(adapter->verify_webhook("", "{}", headers));
    };
    // Can be computed before the start, because the adapter will be given this same fixed clock.
    const long long now = static_cast<long long>(clock * 1000);
    const std::string ts = std::to_string(now);

    start(ConnectionMode::WEBHOOK);
    struct Case {
        const char* name;
        std::optional<std::string> ts;
        std::optional<std::string> sign;
        bool genuine;
    };
    // The window is 300'000 ms on either side and includes its edge: 1'699'999'700'000 passes and
    // 1'699'999'699'999 does not. Cases outside the window, and the one with "12x", are signed
    // correctly for their own timestamp, so the signature cannot be what refuses them. The last
    // case is the reverse: 1 ms off is well within the window, and just the signature fails to
    // match.
    const Case cases[] = {
        {"signed now", ts, sign(ts, secret), true},
        {"at the edge of the window", std::to_string(now - 300'000), sign(std::to_string(now - 300'000), secret), true},
        {"one millisecond too old", std::to_string(now - 300'001), sign(std::to_string(now - 300'001), secret), false},
        {"one millisecond too far ahead", std::to_string(now + 300'001), sign(std::to_string(now + 300'001), secret), false},
        {"another key", ts, sign(ts, "other"), false},
        {"no sign", ts, std::nullopt, false},
        {"no timestamp", std::nullopt, sign(ts, secret), false},
        {"timestamp no number", "12x", sign("12x", secret), false},
        {"sign of another time", std::to_string(now - 1), sign(ts, secret), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verify(c.ts, c.sign), c.genuine);
    }

    // Webhook mode is off in the websocket mode: a correctly signed request is refused too.
    loop.run(adapter->stop());
    // The new adapter gets the fixed clock as well. Without it the timestamp would lie outside the
    // window, and the refusal would say nothing about the mode.
    adapter = std::make_shared<DingTalkAdapter>();
    adapter->set_clock([this] { return clock; });
    loop.run(adapter->initialize(ConnectionConfig{}, ConnectionMode::WEBSOCKET));
    EXPECT_FALSE(verify(ts, sign(ts, secret)));
}

TEST_F(DingTalkChannelTest, StreamKeepsReconnectingAndHealthFollowsTheConnection) {
    // The pushed message carries the real time, so the adapter has to measure its start on the
    // real clock too.
    start(ConnectionMode::WEBSOCKET, /*fixed_clock=*/false);
    ASSERT_TRUE(fake.wait_for_connections(1));
    // The fake sees the connection from its own end, which need not be the moment the client
    // regards itself as connected. Health follows the client, so the test waits for both.
    ASSERT_TRUE(wait_until([&] { return adapter->stream_client()->connected(); }));
    EXPECT_TRUE(loop.run(adapter->health_check()));

    // A message pushed on the stream reaches the gateway side and is acknowledged.
    const auto id = fake.push_callback(robot_message("你好", "1", now_ms()));
    // The acknowledgement to the platform and the hand-over to the gateway side are separate
    // results, so each gets its own wait.
    ASSERT_TRUE(fake.wait_for_reply(id));
    ASSERT_TRUE(wait_until([&] { return received_count() == 1; }));
    EXPECT_EQ(received[0].content, "你好");
    // On the stream the platform's type "1" has become "p2p", the value the one-to-one route
    // needs. The webhook parser leaves the type as it came.
    EXPECT_EQ(received[0].metadata["chat_type"], "p2p");

    // The network drops the connection and the gateway refuses a few opens: unhealthy meanwhile, then
    // connected again with a new ticket.
    for (int i = 0; i < 3; ++i)
        fake.rest().enqueue("/v1.0/gateway/connections/open",
                            test::ScriptedReply::json({{"code", "ServiceUnavailable"}, {"message", "busy"}}, 503));
    // The refusals are queued before the drop because the first new attempt may follow within
    // milliseconds. They also lengthen the time without a connection, so the poll below can see
    // it.
    fake.drop_connection();
    ASSERT_TRUE(wait_until([&] { return !adapter->stream_client()->connected(); }));
    EXPECT_FALSE(loop.run(adapter->health_check()));
    ASSERT_TRUE(fake.wait_for_connections(2));
    ASSERT_TRUE(wait_until([&] { return adapter->stream_client()->connected(); }));
    EXPECT_TRUE(loop.run(adapter->health_check()));
    // One open at the start, three refused with 503 and one that succeeds make five.
    EXPECT_EQ(fake.requests_to("/v1.0/gateway/connections/open").size(), 5u);
    EXPECT_NE(fake.tickets_used()[0], fake.tickets_used()[1]);

    loop.run(adapter->stop());
    EXPECT_TRUE(fake.wait_all_closed());
    // After the stop the check passes if health is false or if there is no stream client any more;
    // it fails just when both are still there.
    EXPECT_FALSE(loop.run(adapter->health_check()) && adapter->stream_client());
}

TEST_F(DingTalkChannelTest, StartFailsWithoutStreamCredentials) {
    // A webhook address alone makes the API client, but the stream needs the app key and secret.
    write_section({{"webhook_url", fake.webhook_url()}});
    ConnectionConfig config;
    // Succeeds, because the webhook address is enough to make the API client. The missing stream
    // credentials show up at start, as std::invalid_argument.
    loop.run(adapter->initialize(config, ConnectionMode::WEBSOCKET));
    EXPECT_THROW(loop.run(adapter->start()), std::invalid_argument);
    // Overwriting the section removes the webhook address as well. A base address alone gives
    // nothing to send with, so a fresh adapter already fails in initialize, with a different
    // exception type.
    write_section({{"base_url", fake.base_url()}});
    auto bare = std::make_shared<DingTalkAdapter>();
    EXPECT_THROW(loop.run(bare->initialize(config, ConnectionMode::WEBSOCKET)), platform::IMAuthError);
}

// ---- end to end ------------------------------------------------------------------------------------------

class DingTalkGatewayEndToEnd : public test::TempHome {
protected:
    test::DingTalkFake fake;
    test::FakeOpenAIServer model;
    // Shared between the test, which opens the history on it and reads rows back, and the gateway
    // worker, which gets it through the options.
    std::shared_ptr<storage::DatabaseManager> db = std::make_shared<storage::DatabaseManager>();
    // Stays null until a test starts the gateway, which is why TearDown checks it.
    std::shared_ptr<GatewayManager> manager;

    void SetUp() override {
        const ordered_json profile{{"model", "fake-model"}, {"api_key", "sk-test"}, {"base_url", model.base_url()}, {"timeout", 10}};
        const ordered_json user{{"llm", {{"active_profile", "test"}, {"profiles", {{"test", profile}}}}},
                                {"gateway", {{"enabled", true}}},
                                {"im",
                                 {{"dingtalk",
                                   {{"enabled", true},
                                    {"app_key", fake.options().app_key},
                                    {"app_secret", fake.options().app_secret},
                                    {"base_url", fake.base_url()}}}}}};
        // The file is written before the load, and both come before any gateway is made, so the
        // manager starts with the fake's addresses in its configuration.
        test::write_file(utils::PathManager::get_config_file(), user.dump(2));
        config::g_config.load();
        test::open_history(home(), db);
    }

    void TearDown() override {
        // The gateway goes first, as its worker still uses the database. The chat manager is then
        // initialized afresh, while the temporary home still exists.
        if (manager) manager->shutdown();
        manager.reset();
        chat::ChatManager::initialize();
        TempHome::TearDown();
    }

    // The gateway as the program starts it, with its DingTalk channel connected to the fake.
    void start() {
        GatewayManagerOptions options;
        // Port 0 lets the system choose a free port, so runs side by side do not collide.
        options.websocket_port = 0;
        options.webhook_port = 0;
        options.token_file = home() / "gw" / "gateway.token";
        options.worker.bridge.db = db;
        // A flat 20 ms whatever the attempt number, so tests that need several sends stay short.
        options.send_backoff = [](int) { return 20ms; };
        manager = std::make_shared<GatewayManager>(options);
        manager->start_in_background();
        // A startup error ends the wait as well, so a failed start is reported with its message at
        // once and not after the full limit.
        ASSERT_TRUE(wait_until([&] { return manager->is_running() || manager->get_startup_error(); }));
        ASSERT_TRUE(manager->is_running()) << manager->get_startup_error().value_or("");
        // A running manager does not yet mean a connected channel, and the tests push on the
        // stream right after this.
        ASSERT_TRUE(fake.wait_for_connections(1, 20s));
    }

    void answer_next(const std::string& text) {
        using F = test::FakeOpenAIServer;
        // One user message takes two model replies, in this order: a plain one with the mode and
        // task, then the streamed answer. Call this once for each message that is to be answered.
        model.reply_text(ordered_json{{"mode", "direct"}, {"task", "greet"}}.dump());
        model.reply_stream({F::text_chunk(text), F::finish_chunk("stop")});
    }

    // The stored rows of the DingTalk sender "staff-1", as "role:content[:mark]".
    static std::vector<std::string> stored_rows() {
        std::vector<std::string> out;
        for (const auto& session : chat::ChatManager::list_sessions(100)) {
            for (const auto& turn : chat::ChatManager::list_conversations(session.id)) {
                std::string mark;
                // The marks can add up, as in "assistant:text:unanswered:unknown". A row with
                // neither entry has no mark, which is how a normally delivered answer appears in
                // these tests.
                if (turn.meta_info.value("unanswered", false)) mark = ":unanswered";
                if (turn.meta_info.contains("delivery")) mark += ":" + turn.meta_info.value("delivery", "");
                out.push_back(turn.role + ":" + turn.content.value_or("") + mark);
            }
        }
        return out;
    }
};

static constexpr const char* kOneToOne = "/v1.0/robot/oToMessages/batchSend";

// The platform reads the request and closes the connection without a word. The answer carries no
// identity, so it is not sent again by anyone: the chat gets it at most once, and it is kept as
// "delivery unknown" (its sender is not told it was not sent).
TEST_F(DingTalkGatewayEndToEnd, AnAnswerWhoseConnectionClosesAfterItWasWrittenIsSentOnceAndKeptAsUnknown) {
    test::ScriptedReply drop;
    drop.drop = true;
    fake.rest().enqueue(kOneToOne, drop);
    answer_next("只发一次");
    start();
    fake.push_callback(robot_message("你好", "1", now_ms()));
    // Waits for the mark and not just for two rows, since the outcome of the send is known later
    // than the text of the answer.
    ASSERT_TRUE(wait_until([&] { return stored_rows().size() == 2 && stored_rows()[1].find(":unknown") != std::string::npos; }, 60s))
        << stored_rows().size();
    EXPECT_EQ(stored_rows(), (std::vector<std::string>{"user:你好", "assistant:只发一次:unknown"}));
    // Counted after the outcome was stored, so a second send that came before that decision would
    // show up here.
    EXPECT_EQ(fake.requests_to(kOneToOne).size(), 1u);
}

// The access-token request in front of the answer is cut: the answer itself was never written, so it
// is tried again and reaches the chat once.
TEST_F(DingTalkGatewayEndToEnd, AnAnswerWhoseTokenRequestIsCutIsSentAfterAll) {
    answer_next("令牌之后");
    start();
    test::ScriptedReply drop;
    drop.drop = true;
    // Queued after the start, so that a token request made while the gateway comes up cannot use
    // up the cut reply.
    fake.rest().enqueue("/v1.0/oauth2/accessToken", drop);
    fake.push_callback(robot_message("你好", "1", now_ms()));
    ASSERT_TRUE(wait_until([&] { return fake.requests_to(kOneToOne).size() == 1; }, 60s));
    EXPECT_EQ(fake.requests_to(kOneToOne)[0].json()["msgParam"], "{\"content\": \"令牌之后\"}");
    // The cut request and the one that replaced it make two; the lower bound leaves room for
    // further ones.
    EXPECT_GE(fake.requests_to("/v1.0/oauth2/accessToken").size(), 2u);
    ASSERT_TRUE(wait_until([&] { return stored_rows().size() == 2; }, 60s));
    // No delivery mark: the cut token request leaves no trace on an answer that arrived in the
    // end.
    EXPECT_EQ(stored_rows(), (std::vector<std::string>{"user:你好", "assistant:令牌之后"}));
}

// A 503 and a 429 are tried again within the send limit; a 403 is final and its sender is told.
TEST_F(DingTalkGatewayEndToEnd, ServerErrorsAreTriedAgainAndARefusalIsFinal) {
    fake.rest().enqueue(kOneToOne, test::ScriptedReply::json({{"code", "ServiceUnavailable"}, {"message", "busy"}}, 503));
    fake.rest().enqueue(kOneToOne, test::ScriptedReply::json({{"code", "Throttling"}, {"message", "slow down"}}, 429));
    answer_next("第三次才到");
    start();
    fake.push_callback(robot_message("一", "1", now_ms()));
    // The queued replies are used in order: 503 for the first request, 429 for the second, and the
    // third goes through.
    ASSERT_TRUE(wait_until([&] { return fake.requests_to(kOneToOne).size() == 3; }, 60s));
    ASSERT_TRUE(wait_until([&] { return stored_rows().size() == 2; }, 60s));
    EXPECT_EQ(stored_rows(), (std::vector<std::string>{"user:一", "assistant:第三次才到"}));

    fake.rest().enqueue(kOneToOne, test::ScriptedReply::json({{"code", "Forbidden.AccessDenied"}, {"message", "no"}}, 403));
    answer_next("被拒绝");
    fake.push_callback(robot_message("二", "1", now_ms()));
    // The refused answer, then the notice that it was not sent.
    ASSERT_TRUE(wait_until([&] { return fake.requests_to(kOneToOne).size() == 5; }, 60s));
    // Three requests belong to the first message. The refused answer is the fourth and the notice
    // the fifth, hence index 4.
    EXPECT_NE(fake.requests_to(kOneToOne)[4].json()["msgParam"].get<std::string>().find("没能发出"), std::string::npos);
    // Two questions and two answers make four rows, with the refused answer last. The notice to
    // the sender does not add a row of its own.
    ASSERT_TRUE(wait_until([&] { return stored_rows().size() == 4 && stored_rows()[3].find(":not_delivered") != std::string::npos; }, 60s));
}

TEST_F(DingTalkGatewayEndToEnd, StreamMessageIsAnsweredByTheAgentOneToOne) {
    using F = test::FakeOpenAIServer;
    model.reply_text(ordered_json{{"mode", "direct"}, {"task", "greet"}}.dump());
    // The answer comes in two pieces to show that the chat gets one message with the joined text,
    // not one per piece.
    model.reply_stream({F::text_chunk("你好，"), F::text_chunk("我在。"), F::finish_chunk("stop")});

    GatewayManagerOptions options;
    options.websocket_port = 0;
    options.webhook_port = 0;
    options.token_file = home() / "gw" / "gateway.token";
    options.worker.bridge.db = db;
    manager = std::make_shared<GatewayManager>(options);  // the built-in DingTalk channel kind
    manager->start_in_background();
    ASSERT_TRUE(wait_until([&] { return manager->is_running() || manager->get_startup_error(); }));
    ASSERT_TRUE(manager->is_running()) << manager->get_startup_error().value_or("");
    ASSERT_TRUE(fake.wait_for_connections(1, 20s));

    const auto id = fake.push_callback(robot_message("你好", "1", now_ms()));
    // This is just the acknowledgement of the push. The answer is a separate request that needs
    // the agent first, hence the longer wait that follows.
    ASSERT_TRUE(fake.wait_for_reply(id));
    ASSERT_TRUE(wait_until([&] { return !fake.requests_to("/v1.0/robot/oToMessages/batchSend").empty(); }, std::chrono::seconds(60)));
    const json sent = fake.requests_to("/v1.0/robot/oToMessages/batchSend")[0].json();
    EXPECT_EQ(sent["userIds"], json::array({"staff-1"}));
    EXPECT_EQ(sent["msgKey"], "sampleText");
    EXPECT_EQ(sent["msgParam"], "{\"content\": \"你好，我在。\"}");
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(fake.problems().empty()) << fake.problems().front();
}

}  // namespace
}  // namespace tovalin::im
