// The personal WeChat channel against the fake bot HTTP interface on 127.0.0.1: conversion of bot
// messages, the polling back-off, session expiry (real and simulated), the typing indicator around a
// hand-over and its answer, and media sends. Time runs scaled down through the adapter's timer source.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "middleware/im/gateway/channels/wechat_ilinkai.h"
#include "middleware/im/gateway/gateway.h"
#include "middleware/im/gateway_starter.h"
#include "support/fake_weixin_server.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"
#include "support/poll_until.h"
#include "support/temp_home.h"
#include "utils/event_bus.h"
#include "utils/text.h"
#include "weixin_sdk/api/session_guard.h"
#include "weixin_sdk/client.h"
#include "weixin_sdk/types.h"

namespace tovalin::im {
namespace {

namespace asio = boost::asio;
using test::FakeWeixinServer;
using test::WeixinReply;

constexpr const char* kBotToken = "bot-token-5f1e2d";

// Adapter seconds pass `scale` times faster than real ones; every wait asked for is recorded.
class ScaledTimers : public WechatTimerSource {
public:
    explicit ScaledTimers(double scale) : scale_(scale), start_(std::chrono::steady_clock::now()) {}
    double now() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count() / scale_;
    }
    std::chrono::steady_clock::duration duration(double seconds) override {
        {
            std::lock_guard lock(mutex_);
            waits_.push_back(seconds);
        }
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds * scale_));
    }
    std::vector<double> waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    double scale_;
    std::chrono::steady_clock::time_point start_;
    mutable std::mutex mutex_;
    std::vector<double> waits_;
};


weixin::MessageItem wechat_item(weixin::MessageItemType type, std::optional<std::string> text = std::nullopt) {
    weixin::MessageItem out;
    out.type = static_cast<int>(type);
    if (text) {
        weixin::TextItem t;
        t.text = *text;
        out.text_item = t;
    }
    return out;
}

class WechatChannelTest : public test::TempHome {
protected:
    FakeWeixinServer server;
    test::LoopThread loop;
    std::shared_ptr<ScaledTimers> timers = std::make_shared<ScaledTimers>(0.01);
    std::shared_ptr<WechatIlinkaiAdapter> adapter;
    std::mutex mutex;
    std::vector<GatewayMessage> received;
    std::vector<ordered_json> events;

    void TearDown() override {
        if (adapter) loop.run(adapter->stop());
        loop.call([&] { adapter.reset(); });
        loop.stop();
        TempHome::TearDown();
    }

    // An adapter on the loop, initialised against the fake; `on_received` runs on the loop at hand-over.
    void make_adapter(WechatAdapterOptions options = {}, std::function<void(const GatewayMessage&)> on_received = {}) {
        if (!options.timers) options.timers = timers;
        adapter = std::make_shared<WechatIlinkaiAdapter>("acct", server.base_url(), kBotToken, options);
        adapter->on_message([this, on_received](GatewayMessage m) {
            if (on_received) on_received(m);
            std::lock_guard lock(mutex);
            received.push_back(std::move(m));
        });
        adapter->on_event([this](ordered_json e) {
            std::lock_guard lock(mutex);
            events.push_back(std::move(e));
        });
        ConnectionConfig config;
        config.metadata = {{"base_url", server.base_url()}, {"token", kBotToken}};
        loop.run(adapter->initialize(config, ConnectionMode::POLLING));
    }

    std::size_t received_count() {
        std::lock_guard lock(mutex);
        return received.size();
    }
};

TEST_F(WechatChannelTest, ConvertsOnlyTheFirstItem) {
    using T = weixin::MessageItemType;
    struct Case {
        const char* name;
        std::vector<weixin::MessageItem> items;
        const char* content;
        const char* msg_type;
    };
    const Case cases[] = {
        {"text", {wechat_item(T::TEXT, "你好")}, "你好", "text"},
        {"text without text part", {wechat_item(T::TEXT)}, "", "text"},
        {"image then text", {wechat_item(T::IMAGE), wechat_item(T::TEXT, "caption")}, "[图片]", "image"},
        {"video", {wechat_item(T::VIDEO)}, "[视频]", "video"},
        {"file", {wechat_item(T::FILE)}, "[文件]", "file"},
        {"voice", {wechat_item(T::VOICE)}, "[语音]", "voice"},
        {"unknown kind", {wechat_item(static_cast<T>(9), "x")}, "", "text"},
        {"no items", {}, "", "text"},
    };
    WechatIlinkaiAdapter first;
    WechatIlinkaiAdapter second;
    EXPECT_EQ(second.instance_id(), first.instance_id() + 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        weixin::WeixinMessage m;
        m.from_user_id = "wx-user";
        m.item_list = c.items;
        const auto g = first.convert_message(m);
        EXPECT_EQ(g.content, c.content);
        EXPECT_EQ(g.msg_type, c.msg_type);
    }

    weixin::WeixinMessage group;
    group.from_user_id = "wx-user";
    group.group_id = "room-1";
    group.message_id = 42;
    group.context_token = "ctx-9";
    group.item_list = {wechat_item(T::TEXT, "hi")};
    const auto g = first.convert_message(group);
    EXPECT_EQ(g.type, MessageType::CHANNEL_MESSAGE);
    EXPECT_EQ(g.channel_type, ChannelType::WECHAT);
    EXPECT_EQ(g.channel_account, "default");
    EXPECT_EQ(g.chat_id, "wx-user");  // a group message is answered to its sender
    EXPECT_EQ(g.sender_id, "wx-user");
    EXPECT_EQ(g.metadata["weixin_message_id"], 42);
    EXPECT_EQ(g.metadata["context_token"], "ctx-9");
    EXPECT_EQ(g.metadata["chat_type"], "group");
    EXPECT_EQ(g.metadata["sender_name"], "");
    const auto raw = utils::json_parse(g.metadata["raw_message"].get<std::string>());
    ASSERT_TRUE(raw);
    EXPECT_EQ((*raw)["group_id"], "room-1");
    // The text travels once, as the content.
    EXPECT_EQ(g.content, "hi");
    EXPECT_EQ((*raw)["item_list"][0]["type"], static_cast<int>(T::TEXT));
    EXPECT_FALSE((*raw)["item_list"][0]["text_item"].contains("text"));

    weixin::WeixinMessage bare;
    const auto b = first.convert_message(bare);
    EXPECT_EQ(b.metadata["weixin_message_id"], nullptr);
    EXPECT_EQ(b.metadata["context_token"], nullptr);
    EXPECT_EQ(b.metadata["chat_type"], "direct");
}

TEST_F(WechatChannelTest, InitialiseNeedsAToken) {
    WechatIlinkaiAdapter no_token("acct", server.base_url());
    ConnectionConfig config;
    config.metadata = {{"base_url", server.base_url()}, {"token", ""}};
    try {
        loop.run(no_token.initialize(config, ConnectionMode::POLLING));
        FAIL() << "initialised without a token";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "[WechatIlinkaiAdapter#" + std::to_string(no_token.instance_id()) +
                                             "] Token required for account acct. Please configure token or run "
                                             "'tovalin wechat-login' to obtain one.");
    }
}

// A poll that keeps failing waits 5, 7.5, ... and 60 seconds from then on (the bot client's session
// guard makes every poll after the first expiry fail with "paused", which is not an expiry).
TEST_F(WechatChannelTest, PollingFailuresBackOffToSixtySeconds) {
    timers = std::make_shared<ScaledTimers>(0.0002);
    WechatAdapterOptions options;
    options.client_factory = [](weixin::WeixinClientOptions o) {
        o.session_guard = std::make_shared<weixin::SessionGuard>();
        auto client = std::make_shared<weixin::WeixinClient>(std::move(o));
        client->set_account_id("acct");
        return client;
    };
    server.reply_session_expired();
    make_adapter(options);
    loop.run(adapter->start());
    ASSERT_TRUE(test::poll_until([&] { return timers->waits().size() >= 10; }));
    loop.run(adapter->stop());

    const double expected[] = {5, 7.5, 11.25, 16.875, 25.3125, 37.96875, 56.953125, 60, 60, 60};
    const auto waits = timers->waits();
    for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_DOUBLE_EQ(waits[i], expected[i]) << "wait " << i;
    EXPECT_EQ(server.request_count(FakeWeixinServer::kGetUpdates), 1u);  // the guard refuses the rest
    std::lock_guard lock(mutex);
    EXPECT_TRUE(events.empty());
}

// The channel through a real gateway: an expired bot session gives one adapter event, which the
// account manager publishes as one notice asking for a new login; the client is let go.
TEST_F(WechatChannelTest, ExpiredSessionGivesOneReloginNotice) {
    std::mutex seen_mutex;
    std::vector<nlohmann::json> notices;
    utils::event_bus().subscribe(utils::EventType::IM_SERVICE_START_FAILED, [&](const utils::Event& e) {
        std::lock_guard lock(seen_mutex);
        notices.push_back(e.data);
    });
    ChannelRegistry registry;
    auto scaled = timers;
    registry.register_kind(ChannelType::WECHAT, "WechatIlinkaiAdapter", [scaled](const ordered_json& values) {
        return std::make_shared<WechatIlinkaiAdapter>("default", values.value("base_url", ""),
                                                      values.value("token", ""), WechatAdapterOptions{scaled, {}});
    });
    GatewayOptions o;
    o.websocket_port = 0;
    o.webhook_port = 0;
    o.registry = &registry;
    o.token_file = home() / "gw" / "gateway.token";
    auto gateway = std::make_shared<Gateway>(loop.executor(), o);
    loop.run(gateway->start());

    server.reply_session_expired();
    loop.run(gateway->startAccount("wechat_main", ChannelType::WECHAT,
                                   {{"base_url", server.base_url()}, {"token", kBotToken}}, ConnectionMode::POLLING));
    ASSERT_TRUE(test::poll_until([&] {
        std::lock_guard lock(seen_mutex);
        return !notices.empty();
    }));
    auto wechat = std::dynamic_pointer_cast<WechatIlinkaiAdapter>(registry.get_adapter("wechat_main"));
    ASSERT_TRUE(wechat);
    EXPECT_FALSE(loop.run(wechat->health_check()));
    EXPECT_FALSE(wechat->is_running());
    EXPECT_THROW(loop.run(wechat->send_message("u1", "late answer", "text", {})), std::runtime_error);
    {
        std::lock_guard lock(seen_mutex);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0], (nlohmann::json{{"platform", "微信"},
                                              {"platform_id", "default"},
                                              {"error", "微信会话已过期，请重新登录"},
                                              {"event_type", "session_expired"},
                                              {"requires_relogin", true}}));
    }
    EXPECT_EQ(server.request_count(FakeWeixinServer::kGetUpdates), 1u);
    EXPECT_EQ(server.request_count(FakeWeixinServer::kSendMessage), 0u);
    loop.run(gateway->shutdown());
}

// Typing starts once a message has arrived and its sender's ticket is here, and stops once the answer
// is sent. A user whose ticket cannot be fetched still gets the message handed on, without typing.
// Neither the bot token nor a ticket reaches the log.
TEST_F(WechatChannelTest, TypingRunsFromArrivalUntilTheAnswerIsSent) {
    test::LogCapture logs;
    server.enqueue(FakeWeixinServer::kGetConfig,
                   WeixinReply::json({{"ret", 0}, {"typing_ticket", "tkt-secret-u1"}}));
    server.enqueue(FakeWeixinServer::kGetConfig, WeixinReply::text("busy", 500));
    server.reply_updates({FakeWeixinServer::text_message("u1", "你好", 1), FakeWeixinServer::text_message("u2", "hi", 2)},
                         "cursor-2");
    make_adapter();
    loop.run(adapter->start());
    ASSERT_TRUE(test::poll_until([&] { return received_count() == 2; }));
    ASSERT_TRUE(server.wait_for_requests(2, FakeWeixinServer::kSendTyping));
    EXPECT_TRUE(loop.call([&] { return adapter->typing_active("u1"); }));
    EXPECT_FALSE(loop.call([&] { return adapter->typing_active("u2") || adapter->has_typing_ticket("u2"); }));

    const auto id = loop.run(adapter->send_message("u1", "答案", "text", {}));
    EXPECT_FALSE(id.empty());
    EXPECT_FALSE(loop.call([&] { return adapter->typing_active("u1"); }));
    const auto sent = server.requests(FakeWeixinServer::kSendMessage);
    ASSERT_EQ(sent.size(), 1u);
    const auto body = sent[0].json();
    EXPECT_EQ(body["msg"]["to_user_id"], "u1");
    EXPECT_EQ(body["msg"]["item_list"][0]["text_item"]["text"], "答案");
    for (const auto& r : server.requests(FakeWeixinServer::kSendTyping)) {
        EXPECT_EQ(r.json()["ilink_user_id"], "u1");
        EXPECT_EQ(r.json()["typing_ticket"], "tkt-secret-u1");
        EXPECT_EQ(r.json()["status"], 1);
    }
    // No more typing for u1 once answered: several keep-alive periods pass without a request.
    const auto typing_after = server.request_count(FakeWeixinServer::kSendTyping);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(server.request_count(FakeWeixinServer::kSendTyping), typing_after);

    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.text.find(kBotToken), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("tkt-secret-u1"), std::string::npos) << line.text;
    }
}

// The polling loop waits on no sender's lookup: with getconfig never answering, a batch from new
// senders is handed on whole, no more than the bounded number of tickets is asked at once, and a
// sender the bot refuses costs no platform call and sees no typing, not even for its refusal.
TEST_F(WechatChannelTest, ThePollNeverWaitsForATypingTicketAndRefusedSendersCostNoCall) {
    server.route(FakeWeixinServer::kGetConfig, [](const test::WeixinRequest&) { return WeixinReply::held(); });
    std::vector<nlohmann::ordered_json> batch;
    for (int i = 0; i < 8; ++i) batch.push_back(FakeWeixinServer::text_message("new" + std::to_string(i), "hi", i + 1));
    batch.push_back(FakeWeixinServer::text_message("stranger", "let me in", 20));
    server.reply_updates(batch, "cursor-2");
    WechatAdapterOptions options;
    options.sender_allowed = [](const std::string& user) { return user != "stranger"; };
    make_adapter(options);
    loop.run(adapter->start());
    ASSERT_TRUE(test::poll_until([&] { return received_count() == batch.size(); }));
    ASSERT_TRUE(server.wait_for_requests(WechatIlinkaiAdapter::kTicketFetches, FakeWeixinServer::kGetConfig));
    EXPECT_EQ(server.request_count(FakeWeixinServer::kGetConfig), WechatIlinkaiAdapter::kTicketFetches);

    // The answers do not wait for the tickets on their way either.
    EXPECT_FALSE(loop.run(adapter->send_message("new0", "answer", "text", {})).empty());
    EXPECT_FALSE(loop.run(adapter->send_message("new7", "answer", "text", {})).empty());
    EXPECT_FALSE(loop.run(adapter->send_message("stranger", "refused", "text", {})).empty());
    EXPECT_EQ(server.request_count(FakeWeixinServer::kSendMessage), 3u);
    EXPECT_EQ(server.request_count(FakeWeixinServer::kGetConfig), WechatIlinkaiAdapter::kTicketFetches);
    for (const auto& r : server.requests(FakeWeixinServer::kGetConfig)) EXPECT_NE(r.json()["ilink_user_id"], "stranger");
    EXPECT_EQ(server.request_count(FakeWeixinServer::kSendTyping), 0u);
    EXPECT_FALSE(loop.call([&] { return adapter->typing_active("stranger"); }));
}

// A message that never gets an answer does not show "typing" for ever.
TEST_F(WechatChannelTest, TypingWithoutAnswerEndsAfterTenMinutes) {
    // Ten minutes are 3 s: each keep-alive round is a request to the fake server, and on a loaded machine
    // a shorter scale lets the ten minutes pass before the second round has been answered.
    timers = std::make_shared<ScaledTimers>(0.005);
    server.reply_updates({FakeWeixinServer::text_message("u1", "hello", 1)}, "cursor-2");
    make_adapter();
    loop.run(adapter->start());
    ASSERT_TRUE(test::poll_until([&] { return received_count() == 1; }));
    // Typing starts when the ticket comes (the same turn of the loop stores it and starts typing).
    ASSERT_TRUE(test::poll_until([&] { return loop.call([&] { return adapter->has_typing_ticket("u1"); }); }));
    ASSERT_TRUE(test::poll_until([&] { return !loop.call([&] { return adapter->typing_active("u1"); }); }));
    const auto rounds = server.request_count(FakeWeixinServer::kSendTyping);
    EXPECT_GE(rounds, 2u);
    EXPECT_LE(rounds, 201u);  // one every 3 s over 600 s
    EXPECT_TRUE(loop.run(adapter->health_check()));
}

TEST_F(WechatChannelTest, MediaNeedsAFilePath) {
    make_adapter();
    loop.run(adapter->start());
    struct Case {
        const char* msg_type;
        const char* error;
    };
    const Case cases[] = {
        {"image", "file_path required for image messages"},
        {"file", "file_path required for file messages"},
        {"video", "file_path required for video messages"},
        {"sticker", "Unsupported message type for WeChat: sticker"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg_type);
        try {
            loop.run(adapter->send_message("u1", "caption", c.msg_type, {}));
            ADD_FAILURE() << "sent without a file";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        EXPECT_FALSE(loop.call([&] { return adapter->typing_active("u1"); }));  // stopped after the failure
    }
    EXPECT_EQ(server.request_count(FakeWeixinServer::kSendMessage), 0u);

    const auto file = home() / "report.txt";
    test::write_file(file, "quarterly numbers");
    const auto id = loop.run(adapter->send_message("u1", "ignored", "file", {{"file_path", file.string()}}));
    EXPECT_FALSE(id.empty());
    ASSERT_EQ(server.request_count(FakeWeixinServer::kSendMessage), 1u);
    EXPECT_EQ(server.request_count(FakeWeixinServer::kCdnUpload), 1u);
    const auto body = server.requests(FakeWeixinServer::kSendMessage)[0].json();
    EXPECT_EQ(body["msg"]["item_list"][0]["type"], 4);  // FILE, no text item for the caption

    // Every try of one frame carries the frame's one identity, media as text.
    for (int attempt = 0; attempt < 2; ++attempt)
        loop.run(adapter->send_message("u1", "ignored", "file", {{"file_path", file.string()}, {"send_id", "frame-7"}}));
    const auto tries = server.requests(FakeWeixinServer::kSendMessage);
    ASSERT_EQ(tries.size(), 3u);
    EXPECT_NE(tries[0].json()["msg"]["client_id"], "frame-7");
    EXPECT_EQ(tries[1].json()["msg"]["client_id"], "frame-7");
    EXPECT_EQ(tries[2].json()["msg"]["client_id"], "frame-7");
}

TEST_F(WechatChannelTest, SimulatedExpiryFindsTheGatewaysAdapter) {
    EXPECT_FALSE(simulate_wechat_session_expired(""));  // no WeChat adapter anywhere

    std::mutex seen_mutex;
    std::vector<nlohmann::json> notices;
    utils::event_bus().subscribe(utils::EventType::IM_SERVICE_START_FAILED, [&](const utils::Event& e) {
        std::lock_guard lock(seen_mutex);
        notices.push_back(e.data);
    });
    auto& registry = ChannelRegistry::instance();
    // The process-wide registry gets a kind of the test's own: it is emptied again however the test
    // ends, and the next gateway manager registers the built-in kinds anew.
    struct ClearAtEnd {
        ChannelRegistry& registry;
        ~ClearAtEnd() { registry.clear(); }
    } clear_at_end{registry};
    auto scaled = timers;
    registry.register_kind(ChannelType::WECHAT, "WechatIlinkaiAdapter", [scaled](const ordered_json& values) {
        return std::make_shared<WechatIlinkaiAdapter>("default", values.value("base_url", ""),
                                                      values.value("token", ""), WechatAdapterOptions{scaled, {}});
    });
    GatewayOptions o;
    o.websocket_port = 0;
    o.webhook_port = 0;
    o.token_file = home() / "gw" / "gateway.token";
    auto gateway = std::make_shared<Gateway>(loop.executor(), o);
    loop.run(gateway->start());
    loop.run(gateway->startAccount("wechat_main", ChannelType::WECHAT,
                                   {{"base_url", server.base_url()}, {"token", kBotToken}}, ConnectionMode::POLLING));
    ASSERT_TRUE(server.wait_for_requests(1, FakeWeixinServer::kGetUpdates));  // the long poll is held

    EXPECT_TRUE(simulate_wechat_session_expired(""));  // found under "wechat_main"
    auto wechat = std::dynamic_pointer_cast<WechatIlinkaiAdapter>(registry.get_adapter("wechat_main"));
    ASSERT_TRUE(wechat);
    EXPECT_FALSE(wechat->is_running());
    {
        std::lock_guard lock(seen_mutex);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0]["requires_relogin"], true);
        EXPECT_EQ(notices[0]["platform_id"], "default");
    }
    // The held long poll ends: the client was closed on the gateway loop.
    EXPECT_TRUE(server.wait_for_client_closes(1));
    EXPECT_FALSE(loop.run(wechat->health_check()));
    loop.run(gateway->shutdown());
}

}  // namespace
}  // namespace tovalin::im
