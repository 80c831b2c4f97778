// The whole path of a personal WeChat message with real parts: the fake bot HTTP interface delivers it
// to the real channel, the gateway manager's gateway routes it to its agent worker, the real agent
// answers through the fake OpenAI-compatible server, the answer reaches the bot interface's
// sendmessage, and both turns are stored in the SQLite history under the sender's WeChat session.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "middleware/config/config_manager.h"
#include "middleware/im/gateway_starter.h"
#include "middleware/storage/database.h"
#include "middleware/storage/models.h"
#include "shared/chat/chat_manager.h"
#include "support/fake_llm_servers.h"
#include "support/fake_weixin_server.h"
#include "support/poll_until.h"
#include "support/temp_home.h"
#include "utils/paths.h"

namespace tovalin::im {
namespace {

using F = test::FakeOpenAIServer;
using ordered_json = nlohmann::ordered_json;
using test::FakeWeixinServer;


class WechatGatewayEndToEnd : public test::TempHome {
protected:
    FakeWeixinServer bot;
    F model;
    std::shared_ptr<storage::DatabaseManager> db = std::make_shared<storage::DatabaseManager>();
    std::shared_ptr<GatewayManager> manager;

    void SetUp() override {
        const ordered_json profile{{"model", "fake-model"}, {"api_key", "sk-test"}, {"base_url", model.base_url()}, {"timeout", 10}};
        const ordered_json user{
            {"llm", {{"active_profile", "test"}, {"profiles", {{"test", profile}}}}},
            {"gateway", {{"enabled", true}}},
            {"im", {{"wechat", {{"enabled", true}, {"token", "bot-token"}, {"base_url", bot.base_url()}}}}}};
        test::write_file(utils::PathManager::get_config_file(), user.dump(2));
        config::g_config.load();
        std::filesystem::create_directories(home() / "db");
        db->init(storage::db_url_from_path(home() / "db" / "tovalin_r.db"));
        storage::create_tables(db->engine());
        chat::ChatManager::initialize(db);
    }

    void TearDown() override {
        if (manager) manager->shutdown();
        manager.reset();
        chat::ChatManager::initialize();
        TempHome::TearDown();
    }
};

TEST_F(WechatGatewayEndToEnd, MessageIsAnsweredAndBothTurnsAreStoredUnderTheSendersChannelSession) {
    model.reply_text(nlohmann::ordered_json{{"mode", "direct"}, {"task", "greet"}}.dump());
    model.reply_stream({F::text_chunk("你好，"), F::text_chunk("我在。"), F::finish_chunk("stop")});
    bot.reply_updates({FakeWeixinServer::text_message("wx-user", "你好", 101, "ctx-1")}, "cursor-2");

    GatewayManagerOptions options;
    options.websocket_port = 0;
    options.webhook_port = 0;
    options.token_file = home() / "gw" / "gateway.token";
    options.worker.bridge.db = db;
    manager = std::make_shared<GatewayManager>(options);  // the built-in WeChat channel kind
    manager->start_in_background();
    ASSERT_TRUE(test::poll_until([&] { return manager->is_running() || manager->get_startup_error(); },
                                 std::chrono::seconds(60)));
    ASSERT_TRUE(manager->is_running()) << manager->get_startup_error().value_or("");

    ASSERT_TRUE(test::poll_until([&] { return bot.request_count(FakeWeixinServer::kSendMessage) > 0; },
                                 std::chrono::seconds(60)));
    const auto sent = bot.requests(FakeWeixinServer::kSendMessage)[0].json();
    EXPECT_EQ(sent["msg"]["to_user_id"], "wx-user");
    EXPECT_EQ(sent["msg"]["item_list"][0]["text_item"]["text"], "你好，我在。");
    // The typing indicator was shown while the agent worked.
    EXPECT_GE(bot.request_count(FakeWeixinServer::kSendTyping), 1u);

    std::optional<chat::SessionInfo> session;
    for (const auto& s : chat::ChatManager::list_sessions(100)) {
        if (s.metadata.value("platform", "") == "gateway" && s.metadata.value("channel", "") == "wechat" &&
            s.metadata.value("sender_id", "") == "wx-user")
            session = s;
    }
    ASSERT_TRUE(session) << "no session for gateway:wechat:wx-user";
    const auto turns = chat::ChatManager::list_conversations(session->id);
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].role, "user");
    EXPECT_EQ(turns[0].content.value_or(""), "你好");
    EXPECT_EQ(turns[1].role, "assistant");
    EXPECT_EQ(turns[1].content.value_or(""), "你好，我在。");
}

}  // namespace
}  // namespace tovalin::im
