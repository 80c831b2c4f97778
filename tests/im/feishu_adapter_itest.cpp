// The gateway's Feishu channel: which received messages go on to the gateway (too old, replaced
// receiver, stopping), what they become, answers sent to the chat through a fake Feishu platform,
// webhook bodies and signatures, and the warning when two long connections serve one app.

#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "middleware/config/config_manager.h"
#include "middleware/im/gateway/channels/feishu.h"
#include "middleware/im/im_platform/feishu/connection_claims.h"
#include "support/im/feishu_fake.h"
#include "support/im/feishu_ws_fake.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"
#include "support/temp_home.h"
#include "utils/text.h"

namespace tovalin::im {
namespace {

using platform::IMIncomingMessage;
using platform::IncomingCallback;
using test::FeishuFake;

// Start of the adapter's clock, in seconds. It and its value in milliseconds, 1700000000000, are
// whole numbers that a double holds exactly, so the conversions in the tests lose nothing.
constexpr double kStart = 1'700'000'000.0;

// The adapter's handlers write into this fixture's vectors, so a test that starts an adapter stops
// it before the fixture goes away.
class FeishuAdapterTest : public test::TempHome {
protected:
    void SetUp() override {
        // Cleared so that values from the shell that runs the tests cannot get in; the settings
        // come from the file written below and from the adapter's constructor arguments.
        for (const char* name : {"FEISHU_APP_ID", "FEISHU_APP_SECRET", "FEISHU_WEBHOOK_URL", "FEISHU_BASE_URL"})
            set_env(name, std::nullopt);
        test::write_file(config::g_config.user_config_path(),
                         utils::json_dumps(ordered_json{{"im", {{"feishu", {{"app_id", FeishuFake::kAppId},
                                                                             {"app_secret", FeishuFake::kAppSecret},
                                                                             {"base_url", fake.base_url()}}}}}}));
    }

    std::shared_ptr<FeishuAdapter> make_adapter(std::string encrypt_key = {}) {
        FeishuAdapterOptions options;
        // The adapter reads the test's clock, so a test can move time by minutes without sleeping.
        options.clock = [this] { return clock_now.load(); };
        options.restart_pause = std::chrono::milliseconds(10);
        options.receiver.base_url = fake.base_url();
        options.receiver.reconnect_interval = std::chrono::milliseconds(50);
        options.receiver.reconnect_nonce = std::chrono::milliseconds(1);
        // Keeps a copy of the callback given to each receiver, in the order of the starts. Tests
        // call these copies to deliver a message as that receiver would, even after it has been
        // replaced or stopped.
        options.on_receiver_callback = [this](const IncomingCallback& callback) {
            std::lock_guard lock(mutex);
            callbacks.push_back(callback);
        };
        auto adapter = std::make_shared<FeishuAdapter>(FeishuFake::kAppId, FeishuFake::kAppSecret, std::move(encrypt_key),
                                                       "", std::move(options));
        adapter->on_message([this](GatewayMessage message) {
            std::lock_guard lock(mutex);
            emitted.push_back(std::move(message));
        });
        return adapter;
    }

    // Each step runs to its end on the loop before the next begins, so the adapter is initialized
    // before it starts and has started when this returns.
    void start(const std::shared_ptr<FeishuAdapter>& adapter, ConnectionMode mode = ConnectionMode::WEBSOCKET) {
        ConnectionConfig config;
        config.connection_id = "channel:feishu_main";
        config.channel_account = "feishu_main";
        loop.run(adapter->initialize(config, mode));
        loop.run(adapter->start());
    }

    // Returns a copy so that the lock is free again before the callback runs: delivering a message
    // takes the same mutex to add to emitted, and holding it here would deadlock. An index without
    // a receiver throws.
    IncomingCallback callback(std::size_t index) {
        std::lock_guard lock(mutex);
        return callbacks.at(index);
    }
    std::size_t emitted_count() {
        std::lock_guard lock(mutex);
        return emitted.size();
    }

    static IMIncomingMessage incoming(std::string id, std::optional<std::string> create_time) {
        IMIncomingMessage m;
        m.fields = {{"id", id},          {"chat_id", "oc_chat"}, {"sender_id", "ou_sender"}, {"content", "你好"},
                    {"msg_type", "text"}, {"root_id", "om_root"}, {"parent_id", "om_parent"}, {"chat_type", "group"}};
        // Without a time the field is left out altogether, which the tests treat as a different
        // case from an empty string.
        if (create_time) m.fields["create_time"] = *create_time;
        return m;
    }

    FeishuFake fake;
    test::LoopThread loop;
    // Atomic because the adapter may read it on the loop while the test thread sets it.
    std::atomic<double> clock_now{kStart};
    std::mutex mutex;
    std::vector<IncomingCallback> callbacks;
    std::vector<GatewayMessage> emitted;
};

TEST_F(FeishuAdapterTest, MessagesFromBeforeTheStartAreDropped) {
    auto adapter = make_adapter();
    start(adapter);
    ASSERT_DOUBLE_EQ(adapter->start_time(), kStart);
    // Age is measured from the start, not from now: at 30 s after the start, a message sent 4 s
    // before it is 34 s old and must still be delivered.
    clock_now = kStart + 30;
    const auto s = [](double seconds) { return std::to_string(static_cast<long long>(seconds)); };
    const auto ms = [](double seconds) { return std::to_string(static_cast<long long>(seconds * 1000)); };
    struct Case { const char* name; std::optional<std::string> create_time; bool delivered; };
    // The limit lies between 4 s and 5.5 s before the start, in seconds as well as in
    // milliseconds: 1699999994 and 1699999994000 are both 6 s before and both dropped. A missing,
    // empty or unreadable time does not hold a message back.
    const Case cases[] = {
        {"6 s before, seconds", s(kStart - 6), false},     {"4 s before, seconds", s(kStart - 4), true},
        {"6 s before, milliseconds", ms(kStart - 6), false}, {"4 s before, milliseconds", ms(kStart - 4), true},
        {"5.5 s before, milliseconds", ms(kStart - 5.5), false}, {"after the start", ms(kStart + 10), true},
        {"no time", std::nullopt, true},                   {"empty time", std::string(), true},
        {"unreadable time", std::string("yesterday"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The list keeps growing over the cases, so each one looks at the difference. The count
        // can be read at once because the plain callback delivers before it returns.
        const auto before = emitted_count();
        callback(0).plain(incoming("om_1", c.create_time));
        EXPECT_EQ(emitted_count() - before, c.delivered ? 1u : 0u);
    }
    loop.run(adapter->stop());
}

TEST_F(FeishuAdapterTest, AReceivedMessageBecomesAGatewayMessageOfTheChat) {
    auto adapter = make_adapter();
    start(adapter);
    // The time equals the start exactly, 1700000000000 ms, so the age check lets the message
    // through.
    auto message = incoming("om_42", std::to_string(static_cast<long long>(kStart * 1000)));
    message.fields["raw"] = {{"event_id", "ev_1"}};
    callback(0).plain(message);
    ASSERT_EQ(emitted_count(), 1u);
    const auto& got = emitted[0];
    EXPECT_EQ(got.channel_type, ChannelType::FEISHU);
    EXPECT_EQ(got.chat_id, "oc_chat");
    EXPECT_EQ(got.sender_id, "ou_sender");
    EXPECT_EQ(got.content, "你好");
    EXPECT_EQ(got.msg_type, "text");
    // The direct parent becomes reply_to and the root of the thread becomes thread_id; the
    // message's own id goes into the metadata.
    EXPECT_EQ(got.reply_to, "om_parent");
    EXPECT_EQ(got.thread_id, "om_root");
    EXPECT_EQ(got.metadata["message_id"], "om_42");
    EXPECT_EQ(got.metadata["raw"], ordered_json({{"event_id", "ev_1"}}));
    loop.run(adapter->stop());
}

TEST_F(FeishuAdapterTest, AReplacedReceiverAndAStoppingAdapterDeliverNothing) {
    test::LogCapture logs;
    auto adapter = make_adapter();
    start(adapter);
    // Stopped and started again: the first receiver may still deliver a message it had in hand.
    loop.run(adapter->stop());
    loop.run(adapter->start());
    ASSERT_EQ(callbacks.size(), 2u);
    // The stop before had set this flag; the second start has to clear it, or the new receiver's
    // messages would be refused as well.
    EXPECT_FALSE(adapter->stopping());

    // Sent without a time so that the age check cannot be what drops it; the log line names the
    // replaced receiver as the reason.
    callback(0).plain(incoming("om_old", std::nullopt));
    EXPECT_EQ(emitted_count(), 0u);
    EXPECT_TRUE(logs.contains("Message ignored (receiver mismatch): msg_id=om_old"));
    callback(1).plain(incoming("om_new", std::nullopt));
    EXPECT_EQ(emitted_count(), 1u);

    loop.run(adapter->stop());
    EXPECT_TRUE(adapter->stopping());
    EXPECT_FALSE(adapter->has_receiver());
    // This callback belongs to the latest receiver and worked a moment ago. It is now refused for
    // the stop, with a log line that differs from the one for a replaced receiver.
    callback(1).plain(incoming("om_late", std::nullopt));
    EXPECT_EQ(emitted_count(), 1u);
    EXPECT_TRUE(logs.contains("Message ignored (adapter stopping): msg_id=om_late"));
    EXPECT_TRUE(logs.contains("[FeishuAdapter] _do_stop completed, _stopping=True"));

    // A callback that outlives its adapter finds it gone and returns quietly.
    adapter.reset();
    EXPECT_NO_THROW(callback(1).plain(incoming("om_after", std::nullopt)));
    EXPECT_EQ(emitted_count(), 1u);
}

// The adapter's start hook, reached directly: a start while a receiver still runs.
class RestartableAdapter : public FeishuAdapter {
public:
    using FeishuAdapter::FeishuAdapter;
    using FeishuAdapter::_do_start;
};

TEST_F(FeishuAdapterTest, AStartWhileAReceiverRunsReplacesItAfterThePause) {
    test::LogCapture logs;
    // Set up by hand because make_adapter() builds the base class. No clock is given, so this test
    // works with real time, and its messages carry no time that could be compared with it.
    FeishuAdapterOptions options;
    options.restart_pause = std::chrono::milliseconds(10);
    options.receiver.base_url = fake.base_url();
    options.on_receiver_callback = [this](const IncomingCallback& callback) {
        std::lock_guard lock(mutex);
        callbacks.push_back(callback);
    };
    auto adapter = std::make_shared<RestartableAdapter>(FeishuFake::kAppId, FeishuFake::kAppSecret, "", "", options);
    adapter->on_message([this](GatewayMessage message) {
        std::lock_guard lock(mutex);
        emitted.push_back(std::move(message));
    });
    start(adapter);
    // A second start with no stop in between, the case that makes the adapter stop its running
    // receiver itself.
    loop.run(adapter->_do_start());
    ASSERT_EQ(callbacks.size(), 2u);
    const auto lines = logs.lines();
    // Reduces the log to the two marks of interest in the order they appear: started, stopping the
    // old one, started again. Other lines do not disturb the comparison.
    std::vector<std::string> order;
    for (const auto& line : lines) {
        for (const char* mark : {"Stopping existing receiver before restart", "WebSocket receiver started"})
            if (line.text.find(mark) != std::string::npos) order.push_back(mark);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"WebSocket receiver started", "Stopping existing receiver before restart",
                                               "WebSocket receiver started"}));
    callback(0).plain(incoming("om_old", std::nullopt));
    callback(1).plain(incoming("om_new", std::nullopt));
    // Two deliveries, one message: the first callback lost its place to the second when the
    // receiver was replaced.
    ASSERT_EQ(emitted_count(), 1u);
    EXPECT_EQ(emitted[0].metadata["message_id"], "om_new");
    loop.run(adapter->stop());
}

TEST_F(FeishuAdapterTest, AnswersGoToTheChatWhateverTheSender) {
    auto adapter = make_adapter();
    start(adapter);
    // The metadata names a sender and a private chat, which might suggest addressing the person;
    // the message still has to go out by chat_id to the chat given.
    const auto id = loop.run(adapter->send_message("oc_chat", "答复", "text", {{"sender_id", "ou_x"}, {"chat_type", "p2p"}}));
    ASSERT_EQ(fake.sent().size(), 1u);
    const auto sent = fake.sent()[0];
    EXPECT_EQ(sent["receive_id_type"], "chat_id");
    EXPECT_EQ(sent["receive_id"], "oc_chat");
    // Compared as text, so the space after the colon and the unescaped characters count too.
    EXPECT_EQ(sent["content"], "{\"text\": \"答复\"}");
    EXPECT_EQ(id, sent["message_id"]);
    // Another id kind only when asked for.
    loop.run(adapter->send_message("ou_x", "hi", "text", {{"receive_id_type", "open_id"}}));
    EXPECT_EQ(fake.sent()[1]["receive_id_type"], "open_id");
    const auto reply_id = loop.run(adapter->reply_message(id, "再答", "", {{"msg_type", "text"}}));
    // Each successful call adds one entry to sent(), so the reply is the third, at index 2. It
    // refers to the id that the first send returned.
    EXPECT_EQ(fake.sent()[2]["reply_to"], id);
    EXPECT_EQ(reply_id, fake.sent()[2]["message_id"]);
    // The router's frame identity goes to the platform as the message's own (the same at every try),
    // so that a send whose response was lost and is tried again is not sent twice.
    EXPECT_TRUE(adapter->sends_carry_identity());
    // The first send had no send_id, so the request must not have a uuid field at all, not even an
    // empty one.
    EXPECT_FALSE(sent.contains("uuid"));
    const std::string frame_id = "0b6e2f55-2c0e-4b5a-9d1e-6f2f7c1f0a11";
    loop.run(adapter->send_message("oc_chat", "again", "text", {{"send_id", frame_id}}));
    EXPECT_EQ(fake.sent()[3].value("uuid", ""), frame_id);

    // Healthy here because the adapter has started and the app secret in the settings is the one
    // the fake accepts; the next test takes away each of these in turn.
    EXPECT_TRUE(loop.run(adapter->health_check()));
    EXPECT_FALSE(loop.run(adapter->edit_message(id, "x", "oc_chat")));
    loop.run(adapter->stop());
}

TEST_F(FeishuAdapterTest, HealthFailsWithoutAClientOrAToken) {
    auto adapter = make_adapter();
    // Not started yet, so there is no client to ask for a token.
    EXPECT_FALSE(loop.run(adapter->health_check()));
    // Written before the start so that the client is made with the wrong secret; it then exists
    // but gets no token, the second way for the check to fail.
    test::write_file(config::g_config.user_config_path(),
                     utils::json_dumps(ordered_json{{"im", {{"feishu", {{"app_id", FeishuFake::kAppId},
                                                                         {"app_secret", "wrong"},
                                                                         {"base_url", fake.base_url()}}}}}}));
    start(adapter, ConnectionMode::WEBHOOK);
    EXPECT_TRUE(callbacks.empty());  // the webhook mode starts no receiver
    EXPECT_FALSE(loop.run(adapter->health_check()));
    loop.run(adapter->stop());
}

TEST_F(FeishuAdapterTest, WebhookBodiesBecomeMessages) {
    auto adapter = make_adapter();
    // Three bodies without a message give an empty list instead of an error: the address check, an
    // event that has only a sender, and a body with no event.
    EXPECT_TRUE(loop.run(adapter->parse_webhook({{"type", "url_verification"}, {"challenge", "c"}})).empty());
    EXPECT_TRUE(loop.run(adapter->parse_webhook({{"event", {{"sender", {{"sender_id", {{"open_id", "ou_1"}}}}}}}})).empty());
    EXPECT_TRUE(loop.run(adapter->parse_webhook({{"schema", "2.0"}})).empty());
    // The creation time is a number here, while the metadata expects it as the text
    // "1700000000123". The sender's open_id lies two levels down and becomes sender_id.
    const ordered_json event = {{"sender", {{"sender_id", {{"open_id", "ou_1"}}}}},
                                {"message", {{"message_id", "om_1"}, {"chat_id", "oc_1"}, {"content", R"({"text":"hi"})"},
                                             {"message_type", "text"}, {"create_time", 1700000000123LL}}}};
    const auto messages = loop.run(adapter->parse_webhook({{"schema", "2.0"}, {"event", event}}));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].sender_id, "ou_1");
    EXPECT_EQ(messages[0].content, R"({"text":"hi"})");  // the platform's content text as it stands
    EXPECT_EQ(messages[0].metadata["create_time"], "1700000000123");
    EXPECT_EQ(messages[0].metadata["raw"], event);
}

TEST_F(FeishuAdapterTest, WebhookSignaturesFollowThePlatformsScheme) {
    // SHA-256 of "1700000000" + "n0nce" + "ek-123" + the body, worked out independently.
    const std::string body = R"({"event":{"text":"你好"}})";
    // A fixed digest, not one computed here with the program's own code, so a mistake in that code
    // cannot cancel itself out. The body has non-ASCII text, hashed as its UTF-8 bytes.
    const std::string good = "86ce9cfef77bff1b141c27c36f293d813dcc4fe8b5eeb4821c8deb5bd32c5f22";
    auto adapter = make_adapter("ek-123");
    struct Case {
        const char* name;
        double now;
        std::map<std::string, std::string> headers;
        std::string body;
        bool accepted;
    };
    const std::map<std::string, std::string> base = {
        {"X-Lark-Request-Timestamp", "1700000000"}, {"X-Lark-Request-Nonce", "n0nce"}, {"X-Lark-Signature", good}};
    // Changes one header in a copy of the correct set: a value replaces it, no value removes it.
    // Each refused case thus differs from an accepted one in a single point.
    auto with = [&](std::string key, std::optional<std::string> value) {
        auto h = base;
        if (value) h[key] = *value;
        else h.erase(key);
        return h;
    };
    // The timestamp may be 300 s from the clock but not 301, in either direction: 1700000300
    // passes, 1700000301 and 1699999699 do not. "17e8" would equal 1700000000 if read as a
    // floating-point number, so only plain digits may count. The extreme 64-bit values are there
    // because a plain integer difference with them can overflow.
    const Case cases[] = {
        {"correct", 1700000000, base, body, true},
        {"correct with sha256= prefix", 1700000000, with("X-Lark-Signature", "sha256=" + good), body, true},
        {"300 s old", 1700000300, base, body, true},
        {"301 s old", 1700000301, base, body, false},
        {"301 s ahead", 1699999699, base, body, false},
        {"no timestamp header", 1700000000, with("X-Lark-Request-Timestamp", std::nullopt), body, false},
        {"no nonce header", 1700000000, with("X-Lark-Request-Nonce", std::nullopt), body, false},
        {"empty nonce", 1700000000, with("X-Lark-Request-Nonce", ""), body, false},
        {"no signature header", 1700000000, with("X-Lark-Signature", std::nullopt), body, false},
        {"other body", 1700000000, base, body + " ", false},
        {"upper-case digest", 1700000000, with("X-Lark-Signature", utils::ascii_upper(good)), body, false},
        {"timestamp not a number", 1700000000, with("X-Lark-Request-Timestamp", "17e8"), body, false},
        {"smallest 64-bit timestamp", 1700000000, with("X-Lark-Request-Timestamp", "-9223372036854775808"), body, false},
        {"largest 64-bit timestamp", 1700000000, with("X-Lark-Request-Timestamp", "9223372036854775807"), body, false},
        {"body not UTF-8", 1700000000, base, std::string("\xff\xfe"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock is set for each case before the check, so the age comes from the table and not
        // from the time the test takes.
        clock_now = c.now;
        HeaderMap headers;
        for (const auto& [k, v] : c.headers) headers[k] = v;
        // The first argument has no influence on the result: this loop passes "ignored" and the
        // check further down passes an empty string, and both accept a correct signature.
        EXPECT_EQ(loop.run(adapter->verify_webhook("ignored", c.body, headers)), c.accepted);
    }
    // Header names match in any case, as HTTP has them.
    clock_now = 1700000000;
    HeaderMap lower = {{"x-lark-request-timestamp", "1700000000"}, {"x-lark-request-nonce", "n0nce"}, {"x-lark-signature", good}};
    EXPECT_TRUE(loop.run(adapter->verify_webhook("", body, lower)));

    // Without an encrypt key nothing can be verified, so everything is refused.
    auto keyless = make_adapter("");
    HeaderMap headers;
    // These headers were accepted above by the adapter with a key, at the same clock time, so the
    // missing key alone explains the refusal.
    for (const auto& [k, v] : base) headers[k] = v;
    EXPECT_FALSE(loop.run(keyless->verify_webhook("", body, headers)));
}

TEST_F(FeishuAdapterTest, StoppingTheReceiverLeavesTheGatewayLoopFree) {
    // The receiver's stop waits for the callbacks in hand; one is held until the test lets it go, so the
    // stop stays pending while the loop is asked to do other work.
    test::FeishuWsFake ws;
    // The receiver asks the fake platform where to connect; this makes the answer lead to the
    // WebSocket fake, so the message below takes the whole way through a real receiver.
    ws.install_discovery(fake.server());
    std::promise<void> entered, release;
    // Shared because the handler is stored in a std::function, which needs a copyable callable,
    // and a plain future can only be moved.
    auto release_future = release.get_future().share();
    auto adapter = make_adapter();
    // Takes the place of the recording handler from make_adapter(). A promise can be set only
    // once, so this test may push just one message.
    adapter->on_message([&entered, release_future](GatewayMessage) {
        entered.set_value();
        release_future.wait();
    });
    start(adapter);
    ASSERT_TRUE(ws.wait_for_connections(1));
    // The time equals the adapter's start time, so the message is not dropped as too old before it
    // reaches the handler.
    const auto now_ms = static_cast<long long>(clock_now.load() * 1000);
    ws.push_message({{"message_id", "om_slow"}, {"create_time", std::to_string(now_ms)}});
    // The stop may begin only when the handler is known to be held; earlier there could be no
    // callback in hand and the stop would have nothing to wait for.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // Spawned with a future, since loop.run() would keep this thread waiting for the stop, and it
    // is this thread that has to release the handler.
    auto stopped = boost::asio::co_spawn(loop.executor(), adapter->stop(), boost::asio::use_future);
    // The loop serves other work meanwhile (a blocked loop would never run this).
    std::promise<void> served;
    boost::asio::post(loop.executor(), [&served] { served.set_value(); });
    EXPECT_EQ(served.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // A wait of zero only looks at the state. The posted work has run by now, so the loop was free
    // while the stop was still pending.
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // Throws if the stop ended with an exception, which the ready state alone would not show.
    stopped.get();
    EXPECT_FALSE(adapter->has_receiver());
    EXPECT_EQ(ws.open_connections(), 0);
}

TEST_F(FeishuAdapterTest, TwoLongConnectionsForOneAppAreWarnedAbout) {
    test::LogCapture logs;
    {
        auto adapter = make_adapter();
        start(adapter);
        EXPECT_FALSE(logs.contains("Another Feishu long connection"));
        // A running long connection holds one claim on its app id and gives it back when it stops.
        // A claim left behind would make the next start warn about a connection that no longer
        // exists.
        EXPECT_EQ(platform::feishu_connection_claims(FeishuFake::kAppId), 1);
        loop.run(adapter->stop());
        EXPECT_EQ(platform::feishu_connection_claims(FeishuFake::kAppId), 0);
    }
    // Stands in for a second connection in the same process: the object holds the claim while it
    // lives, and its label is the text in brackets in the warning expected below.
    platform::FeishuConnectionClaim bridge(FeishuFake::kAppId, "/feishu bridge");
    auto adapter = make_adapter();
    start(adapter);
    // The connection that comes second gives the warning, and it still starts: the adapter is
    // stopped in the normal way afterwards.
    EXPECT_TRUE(logs.contains("Another Feishu long connection for app_id=cli_fake_app is already running (/feishu bridge)",
                              spdlog::level::warn));
    loop.run(adapter->stop());
    // The log never shows the app secret.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.text.find(FeishuFake::kAppSecret), std::string::npos) << line.text;
}

}  // namespace
}  // namespace tovalin::im
