// The WeCom channel on a loop of its own against the fake smart-robot connection and the fake server
// API: the set-up chosen from config.json, answers as replies or new messages, the too-old rule, the
// stop, webhook bodies (XML without entity expansion) and the callback signature and decryption,
// cross-checked with the platform's own crypto package.

#include "middleware/im/gateway/channels/wecom.h"

#include <cstdio>
#include <filesystem>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "middleware/config/config_manager.h"
#include "middleware/im/gateway/channels/wecom_crypto.h"
#include "support/im/wecom_fake.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"
#include "support/temp_home.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace tovalin::im {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::WecomRobotServer;

// One '=' more makes 44 base64 characters, which decode to 32 bytes, the size of an AES-256 key.
// The crypto constructor throws for a key of another length or with characters outside base64.
constexpr const char* kAesKey = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";  // 43 characters
constexpr const char* kToken = "QDG6eK";

// A test writes its settings with write_section(), builds the adapter with make() and, where it
// needs a connection, calls start() and connected(). Adapter coroutines go through loop.run(),
// which hands their result or exception back to the test thread, so a test reads as straight-line
// code although the adapter works on the loop.
class WecomAdapterTest : public test::TempHome {
protected:
    WecomRobotServer robot;
    test::WecomApiServer api;
    test::LoopThread loop;
    std::shared_ptr<WecomAdapter> adapter;
    std::mutex mutex;
    std::vector<GatewayMessage> received;

    void SetUp() override {
        // A setting missing from the file can come from such a variable, as the WECOM_BOT_ID case
        // below shows, so values left in the developer's shell would change which set-up a test
        // gets.
        for (const char* name : {"WECOM_CORP_ID", "WECOM_SECRET", "WECOM_AGENT_ID", "WECOM_WEBHOOK_URL", "WECOM_BASE_URL",
                                 "WECOM_BOT_ID", "WECOM_WS_URL"})
            set_env(name, std::nullopt);
    }
    void TearDown() override {
        // stop() is a coroutine and needs a running loop, so it comes before loop.stop(). The
        // pointer is empty when a test has reset it; the webhook tests leave an adapter that was
        // never started, which stop() has to cope with.
        if (adapter) loop.run(adapter->stop());
        adapter.reset();
        loop.stop();
        TempHome::TearDown();
    }
    void write_section(ordered_json section) {
        // Replaces the whole user config file, so nothing of an earlier section stays behind. No
        // reload is needed: tests rewrite the file and go straight to make(), and the adapter
        // takes its section from there.
        test::write_file(config::g_config.user_config_path(), utils::json_dumps(ordered_json{{"im", {{"wecom", section}}}}));
    }
    ordered_json robot_section() {
        return {{"bot_id", "bot-1"}, {"secret", "s3cret"}, {"ws_url", robot.url()}, {"corp_id", "corp-1"}};
    }
    void make(ConnectionMode mode = ConnectionMode::WEBSOCKET) {
        // This argument does not decide the set-up: in the "nothing" case below the adapter is
        // given the same corp_id, and initialize() still fails because the file holds no settings.
        adapter = std::make_shared<WecomAdapter>(ordered_json{{"corp_id", "ignored"}});
        adapter->on_message([this](GatewayMessage m) {
            std::lock_guard lock(mutex);
            received.push_back(std::move(m));
        });
        ConnectionConfig config;
        config.connection_id = "channel:wecom_main";
        config.channel_type = ChannelType::WECOM;
        config.channel_account = "wecom_main";
        config.mode = mode;
        loop.run(adapter->initialize(config, mode));
    }
    void start() { loop.run(adapter->start()); }
    bool wait_received(std::size_t n) {
        for (int i = 0; i < 2000; ++i) {
            {
                // The lock ends with this inner block, before the sleep. Held across it, it would
                // keep the handler from adding the very message that is waited for.
                std::lock_guard lock(mutex);
                if (received.size() >= n) return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    std::size_t received_count() {
        std::lock_guard lock(mutex);
        return received.size();
    }
    GatewayMessage message(std::size_t i) {
        std::lock_guard lock(mutex);
        return received.at(i);
    }
    std::string send(const std::string& chat, const std::string& text, ordered_json options) {
        return loop.run(adapter->send_message(chat, text, "text", std::move(options)));
    }
    void connected() {
        // The subscribe frame reaching the fake server does not yet mean that the adapter has
        // taken in the answer to it, so health_check() is polled afterwards, 2000 times 5 ms or
        // about ten seconds. A send before that could meet a connection that is not ready.
        ASSERT_TRUE(robot.wait_frame("aibot_subscribe"));
        for (int i = 0; i < 2000 && !loop.run(adapter->health_check()); ++i) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(loop.run(adapter->health_check()));
    }
};

TEST_F(WecomAdapterTest, TheSetUpIsChosenFromTheFile) {
    struct Case {
        const char* name;
        ordered_json section;
        std::optional<std::string> env_bot;
        const char* setup;  // nullptr: the set-up fails
        bool receiver;
    };
    const std::vector<Case> cases = {
        {"robot id wins over corp id", robot_section(), std::nullopt, "smart_robot", true},
        {"corp id only", {{"corp_id", "corp-1"}, {"secret", "app-secret"}, {"base_url", api.base_url()}}, std::nullopt,
         "enterprise_app", false},
        {"robot id without a secret", {{"bot_id", "bot-1"}, {"ws_url", robot.url()}}, std::nullopt, "smart_robot", false},
        {"empty value gives way to the variable", {{"bot_id", ""}, {"secret", "s"}, {"ws_url", robot.url()}}, "bot-env",
         "smart_robot", true},
        {"nothing", ordered_json::object(), std::nullopt, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // nullopt removes the variable, so the "bot-env" of the fourth case does not carry over
        // into "nothing", which has to be without settings.
        set_env("WECOM_BOT_ID", c.env_bot);
        write_section(c.section);
        test::LogCapture logs;
        if (!c.setup) {
            try {
                make();
                FAIL() << "set up without settings";
            } catch (const std::exception& e) {
                EXPECT_NE(std::string(e.what()).find("企业微信配置缺失：请在 " + config::g_config.user_config_path().string()),
                          std::string::npos)
                    << e.what();
            }
            // make() assigned the pointer before initialize() threw, so the half-made adapter is
            // dropped here.
            adapter.reset();
            continue;
        }
        make();
        start();
        EXPECT_EQ(adapter->setup(), c.setup);
        EXPECT_EQ(adapter->has_receiver(), c.receiver);
        // A missing secret is no start-up error: start() returns after a warning, setup() still
        // says "smart_robot", and the lack shows when health_check() is false and send_message()
        // throws.
        if (std::string(c.name) == "robot id without a secret") {
            EXPECT_TRUE(logs.contains("Wecom WebSocket requires bot_id and bot_secret, falling back to webhook mode",
                                      spdlog::level::warn));
            EXPECT_FALSE(loop.run(adapter->health_check()));
            EXPECT_THROW(send("alice", "x", {{"sender_id", "alice"}, {"chat_type", "p2p"}}), std::runtime_error);
        }
        loop.run(adapter->stop());
        adapter.reset();
    }
}

// Without a robot id there is no long connection, and health depends on whether the server API
// accepts the credentials. Message ids count up over both ways of sending: "msg-1" from
// send_message(), then "msg-2" from send_to_chat().
TEST_F(WecomAdapterTest, EnterpriseAppAnswersThroughTheApiAndChecksItsToken) {
    write_section({{"corp_id", test::WecomApiServer::kCorpId}, {"secret", test::WecomApiServer::kSecret},
                   {"agent_id", "7"}, {"base_url", api.base_url()}});
    make();
    start();
    EXPECT_FALSE(adapter->has_receiver());
    EXPECT_TRUE(loop.run(adapter->health_check()));
    EXPECT_EQ(send("alice", "hello", ordered_json::object()), "msg-1");
    const auto body = utils::json_parse(api.requests("/cgi-bin/message/send").back().body).value();
    EXPECT_EQ(body["touser"], "alice");
    EXPECT_EQ(body["agentid"], 7);
    EXPECT_EQ(loop.run(adapter->send_to_chat("chat-1", "group hello")), "msg-2");

    // A wrong secret does not make initialize() throw; it shows as a false health_check(), here
    // without start() having been called.
    write_section({{"corp_id", test::WecomApiServer::kCorpId}, {"secret", "wrong"}, {"base_url", api.base_url()}});
    loop.run(adapter->stop());
    make();
    EXPECT_FALSE(loop.run(adapter->health_check()));
}

TEST_F(WecomAdapterTest, PrivateAnswersReplyOnceThenGoAsNewMessages) {
    write_section(robot_section());
    make();
    start();
    connected();
    // The body has no chatid, so the chat id becomes the sender, "alice", and the platform's
    // chattype "single" arrives as "p2p" in the metadata. The returned request id is the one a
    // reply must carry to be matched with this message.
    const auto req = robot.push_message({{"msgid", "m1"}, {"text", {{"content", "hi"}}}, {"from", {{"userid", "alice"}}},
                                         {"chattype", "single"}});
    ASSERT_TRUE(wait_received(1));
    const auto m = message(0);
    EXPECT_EQ(m.channel_type, ChannelType::WECOM);
    EXPECT_EQ(m.channel_account, "wecom_main");
    EXPECT_EQ(m.chat_id, "alice");
    EXPECT_EQ(m.sender_id, "alice");
    EXPECT_EQ(m.content, "hi");
    EXPECT_EQ(m.metadata["message_id"], "m1");
    EXPECT_EQ(m.metadata["agent_id"], "bot-1");
    EXPECT_EQ(m.metadata["chat_type"], "p2p");
    EXPECT_EQ(m.metadata["raw"]["msgid"], "m1");

    const ordered_json p2p = {{"sender_id", "alice"}, {"chat_type", "p2p"}};
    // A reply has no message id to hand back, hence the empty string.
    EXPECT_EQ(send("alice", "answer", p2p), "");
    auto reply = robot.wait_frame("aibot_respond_msg");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->frame["headers"]["req_id"], req);
    EXPECT_EQ(reply->frame["body"]["stream"]["content"], "answer");
    EXPECT_EQ(reply->frame["body"]["stream"]["finish"], true);

    send("alice", "more", p2p);  // the reply function is used once
    auto sent = robot.wait_frame("aibot_send_msg");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->frame["body"]["touserid"], "alice");
    EXPECT_EQ(sent->frame["body"]["text"]["content"], "more");
    EXPECT_EQ(robot.frames("aibot_respond_msg").size(), 1u);
}

// In a group the reply function goes by the chat, and a newer message takes the place of an older
// one. Both messages are in chat-9, g1 from alice and g2 from bob; the answer names alice and
// still carries g2's request id. The next answer is a new message, so g1's reply function is not
// held in reserve.
TEST_F(WecomAdapterTest, GroupAnswersReplyToTheLatestMessageOfTheGroup) {
    write_section(robot_section());
    make();
    start();
    connected();
    const ordered_json group = {{"chatid", "chat-9"}, {"chattype", "group"}};
    auto body = [&](const char* id, const char* who) {
        ordered_json b = {{"msgid", id}, {"text", {{"content", "hello"}}}, {"from", {{"userid", who}}}};
        b.update(group);
        return b;
    };
    robot.push_message(body("g1", "alice"));
    const auto latest = robot.push_message(body("g2", "bob"));
    ASSERT_TRUE(wait_received(2));
    send("chat-9", "to the group", {{"sender_id", "alice"}, {"chat_type", "group"}});
    auto reply = robot.wait_frame("aibot_respond_msg");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->frame["headers"]["req_id"], latest);
    EXPECT_EQ(reply->frame["body"]["chatid"], "chat-9");
    send("chat-9", "again", {{"sender_id", "alice"}, {"chat_type", "group"}});
    auto sent = robot.wait_frame("aibot_send_msg");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->frame["body"]["chatid"], "chat-9");
}

TEST_F(WecomAdapterTest, MessagesOlderThanTheStartAreDropped) {
    write_section(robot_section());
    make();
    start();
    connected();
    const auto now = static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
    // This time lies 60 seconds back, before start(), so the message is dropped. The next two are
    // kept: one gives the present time in milliseconds, the other a word that is no time at all,
    // and a time that cannot be read does not count as too old.
    robot.push_message({{"msgid", "old"}, {"text", {{"content", "old"}}}, {"from", {{"userid", "u"}}}, {"create_time", now - 60}});
    robot.push_message({{"msgid", "ms"}, {"text", {{"content", "in ms"}}}, {"from", {{"userid", "u"}}}, {"create_time", now * 1000}});
    robot.push_message({{"msgid", "odd"}, {"text", {{"content", "odd time"}}}, {"from", {{"userid", "u"}}}, {"create_time", "soon"}});
    // Three messages were pushed in order on one connection and two are awaited. Had "old" been
    // let through it would stand at index 0, so the two content checks also prove the drop.
    ASSERT_TRUE(wait_received(2));
    EXPECT_EQ(message(0).content, "in ms");
    EXPECT_EQ(message(1).content, "odd time");
}

TEST_F(WecomAdapterTest, AStopForgetsReplyFunctionsAndAFailingReplyFallsBackToText) {
    write_section(robot_section());
    make();
    start();
    connected();
    robot.push_message({{"msgid", "m1"}, {"text", {{"content", "hi"}}}, {"from", {{"userid", "alice"}}}});
    ASSERT_TRUE(wait_received(1));
    // One unanswered message makes one remembered reply function. It belongs to the connection the
    // message came over, so stop() has to clear it, or the answer after the restart would be tried
    // on the closed connection.
    EXPECT_EQ(adapter->remembered_replies(), 1u);
    loop.run(adapter->stop());
    EXPECT_EQ(adapter->remembered_replies(), 0u);
    EXPECT_FALSE(adapter->has_receiver());
    ASSERT_TRUE(robot.wait_open_connections(0));

    // After the restart the answer goes out on the new connection as a message of its own.
    start();
    // The server counts frames over its whole life, so the restart's subscribe frame is the
    // second. connected() waits for one frame and would be content with the old one.
    ASSERT_TRUE(robot.wait_frame("aibot_subscribe", 2));
    for (int i = 0; i < 2000 && !loop.run(adapter->health_check()); ++i) std::this_thread::sleep_for(5ms);
    send("alice", "after restart", {{"sender_id", "alice"}, {"chat_type", "p2p"}});
    auto sent = robot.wait_frame("aibot_send_msg");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->frame["body"]["text"]["content"], "after restart");
    EXPECT_EQ(sent->connection, 2);

    // A reply function that fails (its connection gone) does not lose the answer.
    platform::IMIncomingMessage dead;
    dead.fields = {{"chat_id", "bob"}, {"sender_id", "bob"}, {"content", "x"}, {"chat_type", "p2p"}};
    // The co_return is not reached, but it makes the lambda a coroutine: the exception comes out
    // when the reply is awaited, as with a broken connection, and not when the function is called.
    dead.reply = [](std::string, bool) -> asio::awaitable<void> {
        throw platform::IMError("WebSocket 连接未建立或已关闭（ws=None, closed=?），无法发送消息");
        co_return;
    };
    // Handed in on the loop, where the adapter's coroutines run, so its remembered replies are not
    // touched from two threads.
    loop.call([&] { adapter->_on_receiver_message(dead); });
    test::LogCapture logs;
    send("bob", "still delivered", {{"sender_id", "bob"}, {"chat_type", "p2p"}});
    auto fallback = robot.wait_frame("aibot_send_msg", 2);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->frame["body"]["touserid"], "bob");
    EXPECT_TRUE(logs.contains("Reply failed, sending as a new message", spdlog::level::warn));
}

// ---- webhooks --------------------------------------------------------------------------------------

TEST_F(WecomAdapterTest, ParsesWebhookBodiesInXmlAndJson) {
    write_section({{"corp_id", "corp-1"}, {"base_url", api.base_url()}});
    make(ConnectionMode::WEBHOOK);
    struct Case {
        const char* name;
        // A JSON string holds an XML body as it came, an object is a JSON message, and an object
        // with "raw" wraps the body text as the server passes it on.
        ordered_json payload;
        const char* content;
        const char* kind;
        const char* sender;
        const char* chat;
    };
    // The chat id is ChatId where the body has one ("c1") and otherwise the sender. Events and
    // locations have no text, so a sentence is built from their fields, such as EventKey "K1" for
    // the click; an image yields its PicUrl. The first case's CreateTime lies years back and the
    // message still comes out.
    const std::vector<Case> cases = {
        {"subscribe event",
         "<xml><ToUserName><![CDATA[corp]]></ToUserName><FromUserName><![CDATA[zhangsan]]></FromUserName>"
         "<CreateTime>1348831860</CreateTime><MsgType><![CDATA[event]]></MsgType><Event><![CDATA[subscribe]]></Event></xml>",
         "用户 zhangsan 关注了应用", "event", "zhangsan", "zhangsan"},
        {"click event", "<xml><FromUserName>li</FromUserName><MsgType>event</MsgType><Event>click</Event><EventKey>K1</EventKey></xml>",
         "用户 li 点击了菜单: K1", "event", "li", "li"},
        {"location", "<xml><FromUserName>u1</FromUserName><MsgType>location</MsgType><Label>广州市海珠区</Label><MsgId>9</MsgId></xml>",
         "位置: 广州市海珠区", "location", "u1", "u1"},
        {"text in a group", "<xml><FromUserName>u1</FromUserName><ChatId>c1</ChatId><MsgType>text</MsgType><Content>hi &amp; bye</Content></xml>",
         "hi & bye", "text", "u1", "c1"},
        {"JSON markdown", ordered_json{{"msgtype", "markdown"}, {"markdown", {{"content", "**b**"}}}, {"userid", "u2"}}, "**b**",
         "markdown", "u2", "u2"},
        {"raw body from the server", ordered_json{{"raw", "<xml><FromUserName>u3</FromUserName><MsgType>image</MsgType><PicUrl>http://p</PicUrl></xml>"}},
         "http://p", "image", "u3", "u3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto messages = loop.run(adapter->parse_webhook(c.payload));
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].content, c.content);
        EXPECT_EQ(messages[0].msg_type, c.kind);
        EXPECT_EQ(messages[0].sender_id, c.sender);
        EXPECT_EQ(messages[0].chat_id, c.chat);
    }
    // Valid JSON that is no known message gives an empty list, while text that is neither XML nor
    // JSON throws. That text contains "<xml", so finding this mark somewhere is not enough to
    // pass.
    EXPECT_TRUE(loop.run(adapter->parse_webhook(ordered_json{{"foo", 1}})).empty());
    EXPECT_THROW(loop.run(adapter->parse_webhook(ordered_json("neither <xml nor json"))), std::invalid_argument);

    // A declared entity is never expanded: not a local file, not a billion laughs.
    test::write_file(home() / "secret.txt", "TOP-SECRET");
    // Entity a is ten letters long and b repeats it eight times, so an expanded &b; would put 80
    // letters into the content, and &xxe; would pull in the file written above. Looking for "aaaa"
    // catches a partial expansion too. The message itself must still come out.
    const std::string xxe = "<?xml version=\"1.0\"?><!DOCTYPE xml [<!ENTITY xxe SYSTEM \"file://" + (home() / "secret.txt").string() +
                            "\"><!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
                            "<xml><FromUserName>u1</FromUserName><MsgType>text</MsgType><Content>&xxe;&b;</Content></xml>";
    const auto parsed = loop.run(adapter->parse_webhook(ordered_json(xxe)));
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].content.str().find("TOP-SECRET"), std::string::npos);
    EXPECT_EQ(parsed[0].content.str().find("aaaa"), std::string::npos);
}

// Runs the platform's crypto package with node; nullopt (and the reason) when node or the package is missing.
std::optional<ordered_json> node_crypto(const fs::path& work, const std::vector<std::string>& args, std::string& why) {
    const auto source = utils::process_env("TOVALIN_SOURCE_DIR").value_or(".");
    const fs::path package = fs::path(source) / ".deps" / "npm" / "node_modules" / "@wecom" / "crypto";
    if (!fs::exists(package / "package.json")) {
        why = "@wecom/crypto is not installed (run scripts/setup.sh)";
        return std::nullopt;
    }
    if (std::system("node --version >/dev/null 2>&1") != 0) {
        why = "node is not installed";
        return std::nullopt;
    }
    const fs::path script = work / "wecom_crypto_check.js";
    // argv[2] is the package path and the seven arguments follow from index 3. The script encrypts
    // the message itself, decrypts our cipher text and signs both, so a single run checks the two
    // directions.
    test::write_file(script, R"(
const c = require(process.argv[2]);
const [key, token, ts, nonce, message, id, ours] = process.argv.slice(3);
const enc = c.encrypt(key, message, id);
const plain = c.decrypt(key, ours);
console.log(JSON.stringify({enc, sig: c.getSignature(token, ts, nonce, enc), ours_sig: c.getSignature(token, ts, nonce, ours),
                            message: plain.message, id: plain.id}));
)");
    // Each argument is put in single quotes for the shell, so none may contain a single quote
    // itself. The values the test passes, XML without attributes, base64 and plain ids, have none.
    std::string command = "node '" + script.string() + "' '" + package.string() + "'";
    for (const auto& a : args) command += " '" + a + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        why = "node could not be started";
        return std::nullopt;
    }
    std::string out;
    char buffer[4096];
    while (const auto n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // The output has been read to its end by now; pclose() waits for node and returns its status.
    // A non-zero status becomes the reason for skipping the cross-check.
    if (pclose(pipe) != 0) {
        why = "node failed: " + out;
        return std::nullopt;
    }
    return utils::json_parse(out);
}

TEST_F(WecomAdapterTest, WebhookCallbacksAreVerifiedAndDecrypted) {
    // Without the token and the key every request is refused.
    write_section({{"corp_id", "corp-1"}, {"base_url", api.base_url()}});
    make(ConnectionMode::WEBHOOK);
    EXPECT_FALSE(loop.run(adapter->verify_webhook("sig", "<xml/>", {{"timestamp", "1"}, {"nonce", "n"}})));

    write_section({{"corp_id", "corp-1"}, {"base_url", api.base_url()}, {"token", kToken}, {"encoding_aes_key", kAesKey}});
    make(ConnectionMode::WEBHOOK);
    // The clock stands still, so the age rule gives the same result in each run: the good
    // timestamp, 1700000100, is 100 seconds ahead and passes, while the stale one, 1699999000, is
    // 1000 seconds behind and is refused.
    const double now = 1'700'000'000;
    adapter->set_clock([now] { return now; });
    const WecomCallbackCrypto crypto(kToken, kAesKey);
    const std::string inner = "<xml><FromUserName>zhangsan</FromUserName><MsgType>text</MsgType><Content>你好</Content>"
                              "<MsgId>42</MsgId><CreateTime>1700000000</CreateTime></xml>";
    const std::string encrypted = crypto.encrypt(inner, "corp-1");
    const auto body = [](const std::string& enc) {
        return "<xml><ToUserName><![CDATA[corp-1]]></ToUserName><Encrypt><![CDATA[" + enc + "]]></Encrypt><AgentID>7</AgentID></xml>";
    };
    const std::string ts = "1700000100";
    const std::string sig = crypto.signature(ts, "nonce-1", encrypted);

    struct Case {
        const char* name;
        std::string signature_argument;
        HeaderMap headers;
        std::string body;
        bool accepted;
    };
    const std::string other_corp = crypto.encrypt(inner, "corp-2");
    // An empty signature argument means that msg_signature in the headers is used. "stale" and
    // "another corp" carry a correct signature for their own data, so what refuses them is the age
    // and the corp id inside the cipher text. "no encrypted part" sends the inner XML in the
    // clear.
    const std::vector<Case> cases = {
        {"valid", "", {{"timestamp", ts}, {"nonce", "nonce-1"}, {"msg_signature", sig}}, body(encrypted), true},
        {"signature as argument", sig, {{"timestamp", ts}, {"nonce", "nonce-1"}}, body(encrypted), true},
        {"upper-case hex", "", {{"timestamp", ts}, {"nonce", "nonce-1"}, {"msg_signature", utils::ascii_upper(sig)}}, body(encrypted), true},
        {"no timestamp", "", {{"nonce", "nonce-1"}, {"msg_signature", sig}}, body(encrypted), false},
        {"no nonce", "", {{"timestamp", ts}, {"msg_signature", sig}}, body(encrypted), false},
        {"wrong signature", "", {{"timestamp", ts}, {"nonce", "nonce-1"}, {"msg_signature", std::string(40, 'a')}}, body(encrypted), false},
        {"another body", "", {{"timestamp", ts}, {"nonce", "nonce-1"}, {"msg_signature", sig}}, body(crypto.encrypt("<xml/>", "corp-1")), false},
        {"stale", "", {{"timestamp", "1699999000"}, {"nonce", "nonce-1"},
                       {"msg_signature", crypto.signature("1699999000", "nonce-1", encrypted)}}, body(encrypted), false},
        {"another corp", "", {{"timestamp", ts}, {"nonce", "nonce-1"}, {"msg_signature", crypto.signature(ts, "nonce-1", other_corp)}},
         body(other_corp), false},
        {"no encrypted part", "", {{"timestamp", ts}, {"nonce", "nonce-1"}, {"msg_signature", sig}}, inner, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(loop.run(adapter->verify_webhook(c.signature_argument, c.body, c.headers)), c.accepted);
    }

    // The outer XML is decrypted first and the inner one supplies the fields. The corp id is
    // checked here too: the body for corp-2 throws a runtime_error.
    const auto messages = loop.run(adapter->parse_webhook(ordered_json{{"raw", body(encrypted)}}));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].content, "你好");
    EXPECT_EQ(messages[0].sender_id, "zhangsan");
    EXPECT_EQ(messages[0].metadata["message_id"], "42");
    EXPECT_THROW(loop.run(adapter->parse_webhook(ordered_json{{"raw", body(other_corp)}})), std::runtime_error);

    // The platform's own package agrees on both the signature and the cipher text, both ways.
    std::string why;
    const auto peer = node_crypto(home(), {kAesKey, kToken, ts, "nonce-1", inner, "corp-1", encrypted}, why);
    // The cross-check comes last because a skip ends the test here; the checks above have run by
    // then and their failures still count.
    if (!peer) GTEST_SKIP() << "cross-check skipped: " << why;
    EXPECT_EQ((*peer)["ours_sig"], sig);
    EXPECT_EQ((*peer)["message"], inner);
    EXPECT_EQ((*peer)["id"], "corp-1");
    const std::string theirs = (*peer)["enc"].get<std::string>();
    const auto decrypted = crypto.decrypt(theirs);
    ASSERT_TRUE(decrypted);
    EXPECT_EQ(decrypted->message, inner);
    EXPECT_EQ(decrypted->receive_id, "corp-1");
    EXPECT_TRUE(loop.run(adapter->verify_webhook(
        "", body(theirs), {{"timestamp", ts}, {"nonce", "nonce-1"}, {"msg_signature", (*peer)["sig"].get<std::string>()}})));
}

TEST(WecomCallbackCryptoTest, RefusesBadKeysAndMalformedCipherText) {
    EXPECT_THROW(WecomCallbackCrypto("t", "short"), std::invalid_argument);
    EXPECT_THROW(WecomCallbackCrypto("t", std::string(43, '!')), std::invalid_argument);
    const WecomCallbackCrypto crypto(kToken, kAesKey);
    // Bad cipher text gives an empty result, not an exception. Four base64 characters are 3 bytes,
    // less than one 16-byte AES block; 64 characters are 48 bytes, three whole blocks, so a check
    // of the block size alone would let them through.
    for (const std::string& bad : std::vector<std::string>{"", "not base64!", "QUJD", std::string(64, 'A')}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(crypto.decrypt(bad));
    }
    const auto round = crypto.decrypt(crypto.encrypt(std::string(100, 'x'), "corp", "0123456789abcdef"));
    ASSERT_TRUE(round);
    EXPECT_EQ(round->message, std::string(100, 'x'));
    EXPECT_EQ(round->receive_id, "corp");
}

}  // namespace
}  // namespace tovalin::im
