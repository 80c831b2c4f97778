// DingTalk's stream receiver without a socket: the message map, the frame reader and the settings.

#include <stdexcept>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "middleware/config/config_manager.h"
#include "middleware/im/im_platform/dingtalk/receiver.h"
#include "middleware/im/im_platform/dingtalk/stream_client.h"
#include "support/log_capture.h"
#include "support/run_async.h"
#include "support/temp_home.h"

namespace tovalin::im::platform {
namespace {

// Follows an incoming message through the receiver's building blocks, each called directly with
// literal text. A frame is first classified; a callback frame yields a message id for the
// acknowledgement and a payload that is still JSON text. Processing a payload parses it, maps it
// to an IMIncomingMessage and hands that to the callback, which is either plain or a coroutine.
// The last test covers where the receiver takes its settings from.
IncomingCallback plain_callback(std::function<void(const IMIncomingMessage&)> fn) {
    IncomingCallback callback;
    callback.plain = std::move(fn);
    return callback;
}

// The coroutine takes the message by value because it may suspend, and a reference could then
// outlive the caller's object.
IncomingCallback async_callback(std::function<boost::asio::awaitable<void>(IMIncomingMessage)> fn) {
    IncomingCallback callback;
    callback.async = std::move(fn);
    return callback;
}

using ordered_json = nlohmann::ordered_json;

TEST(DingTalkMessageMap, FillsEveryKeyFromThePayload) {
    struct Case {
        const char* name;
        ordered_json payload;
        const char* content;
        const char* sender_id;
        const char* chat_type;
        const char* create_time;
    };
    // The staff id is preferred, and senderId is used when it is missing or empty. Only
    // conversation type 1, as text or number, is "p2p"; the unknown "3" counts as a group. A
    // missing createAt gives an empty string.
    const Case cases[] = {
        {"one-to-one, staff id first",
         {{"msgId", "m1"}, {"conversationId", "c1"}, {"senderStaffId", "staff-1"}, {"senderId", "$:LWCP:sender"},
          {"senderNick", "张三"}, {"text", {{"content", "  你好 \n"}}}, {"conversationType", "1"}, {"createAt", 1700000000123LL}},
         "你好", "staff-1", "p2p", "1700000000123"},
        {"group, no staff id",
         {{"msgId", "m2"}, {"conversationId", "c2"}, {"senderId", "$:LWCP:sender"}, {"text", {{"content", "hi"}}},
          {"conversationType", "2"}},
         "hi", "$:LWCP:sender", "group", ""},
        {"empty staff id falls back", {{"senderStaffId", ""}, {"senderId", "s-2"}, {"conversationType", "1"}}, "", "s-2", "p2p", ""},
        {"no text, unknown type", {{"msgtype", "picture"}, {"conversationType", "3"}}, "", "", "group", ""},
        {"type as a number counts too", {{"conversationType", 1}}, "", "", "p2p", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = dingtalk_incoming_message(c.payload);
        // Whitespace around the text is removed, newline included: "  你好 \n" arrives as "你好".
        EXPECT_EQ(m.text("content"), c.content);
        EXPECT_EQ(m.text("sender_id"), c.sender_id);
        EXPECT_EQ(m.text("chat_type"), c.chat_type);
        EXPECT_EQ(m.text("create_time"), c.create_time);
        // Holds for every row, even the one whose payload says msgtype "picture": the map does not
        // take the type from the payload.
        EXPECT_EQ(m.text("msg_type"), "text");
        EXPECT_EQ(m.text("platform"), "dingtalk");
        EXPECT_EQ(m.fields["mentions"], ordered_json::array());
        // These keys must exist even when the payload has no value for them, so a callback can
        // read them without testing for presence first.
        for (const char* key : {"id", "chat_id", "sender_name", "root_id", "parent_id"}) EXPECT_TRUE(m.contains(key)) << key;
        EXPECT_FALSE(m.contains("raw"));
        EXPECT_FALSE(m.reply);
    }
    const auto full = dingtalk_incoming_message(cases[0].payload);
    EXPECT_EQ(full.text("id"), "m1");
    EXPECT_EQ(full.text("chat_id"), "c1");
    EXPECT_EQ(full.text("sender_name"), "张三");
}

TEST(DingTalkStreamFrames, SaysWhatEachFrameAsks) {
    using Kind = DingTalkStreamFrame::Kind;
    // The data field of a frame is a string holding JSON, not a nested object. A ping reply has to
    // return it unchanged.
    const std::string data = R"({"opaque":"o-1"})";
    const ordered_json ping = {{"specVersion", "1.0"},
                               {"type", "SYSTEM"},
                               {"headers", {{"contentType", "application/json"}, {"messageId", "p-1"}, {"topic", "ping"}}},
                               {"data", data}};
    auto frame = read_dingtalk_stream_frame(ping.dump());
    // An assertion that stops the test, because the reply parsed next is only expected for a ping.
    ASSERT_EQ(frame.kind, Kind::ping);
    const auto reply = ordered_json::parse(frame.reply);
    EXPECT_EQ(reply["code"], 200);
    EXPECT_EQ(reply["message"], "OK");
    EXPECT_EQ(reply["headers"], ping["headers"]);  // the same headers, messageId among them
    EXPECT_EQ(reply["data"], data);                // the data echoed as the same text

    struct Case {
        std::string text;
        Kind kind;
    };
    // Type and topic decide together. A CALLBACK counts only for the bot message topic, so the
    // card topic is ignored, and a SYSTEM frame only for the topics ping and disconnect. Malformed
    // input is ignored too and must not throw.
    const Case cases[] = {
        {R"({"type":"SYSTEM","headers":{"topic":"disconnect","messageId":"d"},"data":"{}"})", Kind::disconnect},
        {R"({"type":"CALLBACK","headers":{"topic":"/v1.0/im/bot/messages/get","messageId":"c"},"data":"{\"a\":1}"})", Kind::callback},
        {R"({"type":"CALLBACK","headers":{"topic":"/v1.0/card/instances/callback","messageId":"x"},"data":"{}"})", Kind::ignore},
        {R"({"type":"EVENT","headers":{"topic":"chat_update","messageId":"e"},"data":"{}"})", Kind::ignore},
        {R"({"type":"SYSTEM","headers":{"topic":"KEEPALIVE"}})", Kind::ignore},
        {"not json", Kind::ignore},
        {"[1,2]", Kind::ignore},
        {std::string(100000, '['), Kind::ignore},  // nesting beyond the bound is refused, not recursed into
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        EXPECT_EQ(read_dingtalk_stream_frame(c.text).kind, c.kind);
    }
    // Refers to the callback row by its position, so inserting a row before it in the table would
    // break these checks. Its data comes back with one level of escaping removed, as text that
    // still has to be parsed.
    const auto callback = read_dingtalk_stream_frame(cases[1].text);
    EXPECT_EQ(callback.message_id, "c");
    EXPECT_EQ(callback.data, R"({"a":1})");

    const auto ack = ordered_json::parse(dingtalk_stream_ack("c"));
    EXPECT_EQ(ack["code"], 200);
    EXPECT_EQ(ack["message"], "OK");
    EXPECT_EQ(ack["headers"]["messageId"], "c");
    EXPECT_TRUE(ack["data"].is_string());
}

TEST(DingTalkProcessMessage, FailuresAreLoggedNeverThrown) {
    test::LogCapture logs;
    int calls = 0;
    // The counter separates the two failures below: the first happens inside the callback, the
    // second before it is reached. Both end up in the log while run_async returns normally.
    IncomingCallback throwing = plain_callback([&](const IMIncomingMessage&) {
        ++calls;
        throw std::runtime_error("callback broke");
    });
    test::run_async(dingtalk_process_message(throwing, R"({"text":{"content":"x"}})"));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(logs.contains("处理钉钉消息时出错：callback broke", spdlog::level::err));

    test::run_async(dingtalk_process_message(throwing, "{not json"));
    EXPECT_EQ(calls, 1);  // a payload that is no JSON never reaches the callback
    EXPECT_TRUE(logs.contains("处理钉钉消息时出错：message payload is no JSON", spdlog::level::err));

    std::string seen;
    // A coroutine lambda reaches its captures through the closure object, which must live until
    // the coroutine ends. Here run_async finishes while the callback and `seen` are still in
    // scope.
    IncomingCallback async = async_callback([&](IMIncomingMessage m) -> boost::asio::awaitable<void> {
        seen = m.text("content");
        co_return;
    });
    test::run_async(dingtalk_process_message(async, R"({"text":{"content":" 你好 "}})"));
    EXPECT_EQ(seen, "你好");
}

// The temporary home keeps the config file written below away from the user's own.
class DingTalkReceiverSettings : public test::TempHome {};

TEST_F(DingTalkReceiverSettings, NeedsKeyAndSecretAndFallsBackToTheEnvironment) {
    // Both variables are removed so that the first construction finds no credentials anywhere and
    // has to throw.
    set_env("DINGTALK_APP_KEY", std::nullopt);
    set_env("DINGTALK_APP_SECRET", std::nullopt);
    IncomingCallback cb = plain_callback([](const IMIncomingMessage&) {});
    try {
        DingTalkReceiver receiver(cb);
        FAIL() << "no credentials accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("钉钉 Stream 长链接需要 app_key 和 app_secret"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("config.json"), std::string::npos);
    }

    // An empty value in the file gives way to the variable; an argument wins over both.
    test::write_file(config::g_config.user_config_path(),
                     R"({"im": {"dingtalk": {"app_key": "", "app_secret": "file-secret", "base_url": "http://127.0.0.1:9/"}}})");
    // The file's empty app_key yields to this value, while its non-empty app_secret is kept, so
    // one receiver mixes both sources. The lookup is made for each setting, not for the pair.
    set_env("DINGTALK_APP_KEY", "env-key");
    DingTalkReceiver from_file(cb);
    EXPECT_EQ(from_file.stream_options().app_key, "env-key");
    EXPECT_EQ(from_file.stream_options().app_secret, "file-secret");
    // The trailing slash from the file is trimmed, just as the platform client does.
    EXPECT_EQ(from_file.stream_options().base_url, "http://127.0.0.1:9");
    DingTalkReceiver given(cb, "arg-key", "arg-secret");
    EXPECT_EQ(given.stream_options().app_key, "arg-key");
    EXPECT_EQ(given.stream_options().app_secret, "arg-secret");
}

}  // namespace
}  // namespace tovalin::im::platform
