// A Feishu message end to end through the gateway manager: the Feishu channel (enabled in config.json)
// hands the message its receiver got to the gateway, the local worker runs the real agent against a
// fake model server, and the answer reaches the fake Feishu platform's send route, addressed to the chat.

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "middleware/config/config_manager.h"
#include "middleware/im/gateway/channels/feishu.h"
#include "middleware/im/gateway/gateway.h"
#include "middleware/im/gateway_starter.h"
#include "middleware/storage/database.h"
#include "middleware/storage/models.h"
#include "shared/chat/chat_manager.h"
#include "support/fake_llm_servers.h"
#include "support/im/feishu_fake.h"
#include "support/temp_home.h"
#include "utils/event_bus.h"

namespace tovalin::im {
namespace {

using F = test::FakeOpenAIServer;
using test::FeishuFake;

class FeishuChannelEndToEnd : public test::TempHome {
protected:
    void SetUp() override {
        for (const char* name : {"FEISHU_APP_ID", "FEISHU_APP_SECRET", "FEISHU_WEBHOOK_URL", "FEISHU_BASE_URL"})
            set_env(name, std::nullopt);
        auto user = config::ConfigManager::minimal_user_config();
        user["llm"] = ordered_json{{"active_profile", "test"},
                                   {"profiles",
                                    {{"test", {{"model", "fake-model"}, {"api_key", "sk-test"}, {"base_url", model.base_url()}, {"timeout", 5}}}}}};
        user["gateway"]["enabled"] = true;
        user["im"]["feishu"] = ordered_json{{"enabled", true},
                                            {"app_id", FeishuFake::kAppId},
                                            {"app_secret", FeishuFake::kAppSecret},
                                            {"base_url", feishu.base_url()}};
        test::write_file(config::g_config.user_config_path(), user.dump(2));
        config::g_config.load();
        db = std::make_shared<storage::DatabaseManager>();
        std::filesystem::create_directories(config::g_config.get_db_dir());
        db->init(storage::db_url_from_path(config::g_config.get_db_dir() / "tovalin_r.db"));
        storage::create_tables(db->engine());
        chat::ChatManager::initialize(db);

        // The real Feishu channel kind, whose receivers' deliveries the test makes.
        registry.register_kind(ChannelType::FEISHU, "FeishuAdapter", [this](const ordered_json& values) {
            FeishuAdapterOptions options;
            options.restart_pause = std::chrono::milliseconds(10);
            options.receiver.base_url = feishu.base_url();
            options.on_receiver_callback = [this](const platform::IncomingCallback& callback) {
                std::lock_guard lock(mutex);
                callbacks.push_back(callback);
            };
            return std::make_shared<FeishuAdapter>(values.value("app_id", ""), values.value("app_secret", ""),
                                                   values.value("encrypt_key", ""), values.value("verification_token", ""),
                                                   options);
        });
        bus.subscribe(utils::EventType::IM_SERVICE_STARTED, [this](const utils::Event& e) {
            std::lock_guard lock(mutex);
            started.push_back(e.data);
        });
    }

    void TearDown() override {
        if (manager) manager->shutdown();
        manager.reset();
        chat::ChatManager::initialize();
        TempHome::TearDown();
    }

    bool wait_until(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    F model;
    FeishuFake feishu;
    std::shared_ptr<storage::DatabaseManager> db;
    ChannelRegistry registry;
    utils::EventBus bus;
    std::shared_ptr<GatewayManager> manager;
    std::mutex mutex;
    std::vector<platform::IncomingCallback> callbacks;
    std::vector<nlohmann::json> started;
};

TEST_F(FeishuChannelEndToEnd, AMessageIsAnsweredInItsChatByTheAgent) {
    model.reply_text(ordered_json{{"mode", "direct"}, {"task", "greet"}}.dump());
    model.reply_stream({F::text_chunk("你好，"), F::text_chunk("我是助手"), F::finish_chunk("stop", F::usage(7, 3))});

    GatewayManagerOptions options;
    options.websocket_port = 0;
    options.webhook_port = 0;
    options.registry = &registry;
    options.token_file = home() / "gw" / "gateway.token";
    options.bus = &bus;
    options.worker.bridge.db = db;
    options.release_step_limit = std::chrono::milliseconds(5000);
    manager = std::make_shared<GatewayManager>(options);
    manager->start_in_background();
    ASSERT_TRUE(wait_until([&] { return manager->is_running(); })) << manager->get_startup_error().value_or("");
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0], (nlohmann::json{{"platform", "飞书"}, {"platform_id", "feishu"}}));
        ASSERT_EQ(callbacks.size(), 1u);
    }

    platform::IMIncomingMessage message;
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    message.fields = {{"id", "om_in_1"},          {"chat_id", "oc_group"},  {"sender_id", "ou_alice"},
                      {"content", "你好"},         {"msg_type", "text"},     {"create_time", std::to_string(now_ms)},
                      {"root_id", ""},            {"parent_id", ""},        {"chat_type", "group"},
                      {"mentions", ordered_json::array()}};
    std::thread receiver_thread([&] { callbacks[0].plain(message); });  // as the receiver's worker would
    receiver_thread.join();

    ASSERT_TRUE(feishu.wait_for_sent(1, std::chrono::seconds(30)));
    const auto sent = feishu.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["receive_id"], "oc_group");
    EXPECT_EQ(sent[0]["receive_id_type"], "chat_id");
    EXPECT_EQ(sent[0]["msg_type"], "text");
    EXPECT_EQ(sent[0]["content"], "{\"text\": \"你好，我是助手\"}");
    // The model saw the user's text.
    bool seen = false;
    for (const auto& body : model.bodies()) seen = seen || body.dump().find("你好") != std::string::npos;
    EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace tovalin::im
