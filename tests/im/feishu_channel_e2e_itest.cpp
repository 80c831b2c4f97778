// A Feishu message end to end through the gateway manager: the fake platform pushes it over the long
// connection, the Feishu channel (enabled in config.json) hands it to the gateway, the local worker runs
// the real agent against a fake model server, and the answer reaches the fake platform's send route,
// addressed to the chat. The REST routes and the long connection's look-up share one base address.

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
#include "support/log_capture.h"
#include "support/im/feishu_ws_fake.h"
#include "support/temp_home.h"
#include "utils/event_bus.h"

namespace tovalin::im {
namespace {

using F = test::FakeOpenAIServer;
using test::FeishuFake;

// Runs the gateway against local fakes only. The registry and the event bus belong to the fixture
// and are passed to the manager by raw pointer, so they must outlive it.
class FeishuChannelEndToEnd : public test::TempHome {
protected:
    // The order matters: the config is written and loaded before the database is opened, because
    // the database directory comes from the loaded config. The chat manager then needs the
    // finished tables.
    void SetUp() override {
        for (const char* name : {"FEISHU_APP_ID", "FEISHU_APP_SECRET", "FEISHU_WEBHOOK_URL", "FEISHU_BASE_URL"})
            set_env(name, std::nullopt);
        auto user = config::ConfigManager::minimal_user_config();
        user["llm"] = ordered_json{{"active_profile", "test"},
                                   {"profiles",
                                    {{"test", {{"model", "fake-model"}, {"api_key", "sk-test"}, {"base_url", model.base_url()}, {"timeout", 5}}}}}};
        // The gateway's switch and the Feishu channel's own `enabled` flag are separate settings,
        // and both are turned on here.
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

        ws.install_discovery(feishu.server());
        // The Feishu channel kind as built in, with a short pause after a receiver stops.
        registry.register_kind(ChannelType::FEISHU, "FeishuAdapter", [](const ordered_json& values) {
            FeishuAdapterOptions options;
            options.restart_pause = std::chrono::milliseconds(10);
            options.receiver.reconnect_interval = std::chrono::milliseconds(50);
            options.receiver.reconnect_nonce = std::chrono::milliseconds(1);
            return std::make_shared<FeishuAdapter>(values.value("app_id", ""), values.value("app_secret", ""),
                                                   values.value("encrypt_key", ""), values.value("verification_token", ""),
                                                   options);
        });
        // Subscribed before any manager exists, so the start event cannot be missed. The lock is
        // needed because the event may be published from one of the manager's threads while the
        // test thread reads the list.
        bus.subscribe(utils::EventType::IM_SERVICE_STARTED, [this](const utils::Event& e) {
            std::lock_guard lock(mutex);
            started.push_back(e.data);
        });
    }

    // The manager is shut down and released first, while the database, the chat store and the
    // temporary home it works with still exist. The null check covers a test that ended before
    // making one.
    void TearDown() override {
        if (manager) manager->shutdown();
        manager.reset();
        chat::ChatManager::initialize();
        TempHome::TearDown();
    }

    // Polls every 2 ms for up to 20 seconds. The condition is tested before the deadline, so one
    // that already holds returns at once and one that comes true during the last sleep still
    // counts.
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
    test::FeishuWsFake ws;
    std::shared_ptr<storage::DatabaseManager> db;
    ChannelRegistry registry;
    utils::EventBus bus;
    // `mutex` and `started` are declared after this and so are destroyed before it, while the bus
    // handler uses both. Releasing the manager in `TearDown` keeps it from outliving them.
    std::shared_ptr<GatewayManager> manager;
    std::mutex mutex;
    std::vector<nlohmann::json> started;
};

TEST_F(FeishuChannelEndToEnd, AMessageIsAnsweredInItsChatByTheAgent) {
    // Begins before the manager is made, so the check for leaked credentials at the end also
    // covers start-up and the look-up.
    test::LogCapture logs;
    model.reply_text(ordered_json{{"mode", "direct"}, {"task", "greet"}}.dump());
    model.reply_stream({F::text_chunk("你好，"), F::text_chunk("我是助手"), F::finish_chunk("stop", F::usage(7, 3))});

    GatewayManagerOptions options;
    // Port 0 lets the system choose a free port, so tests running side by side do not collide.
    options.websocket_port = 0;
    options.webhook_port = 0;
    options.registry = &registry;
    options.token_file = home() / "gw" / "gateway.token";
    options.bus = &bus;
    options.worker.bridge.db = db;
    options.release_step_limit = std::chrono::milliseconds(5000);
    manager = std::make_shared<GatewayManager>(options);
    manager->start_in_background();
    // The start returns before the gateway is ready, so the test polls. If it never comes up, the
    // failure message shows the start-up error.
    ASSERT_TRUE(wait_until([&] { return manager->is_running(); })) << manager->get_startup_error().value_or("");
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0], (nlohmann::json{{"platform", "飞书"}, {"platform_id", "feishu"}}));
    }
    ASSERT_TRUE(ws.wait_for_connections(1));
    // The look-up carried the app's credentials to the platform.
    ASSERT_EQ(ws.discovery_requests().size(), 1u);
    EXPECT_EQ(ws.discovery_requests()[0]["AppID"], FeishuFake::kAppId);

    // The message is dated at the present moment, in milliseconds and as a decimal string, so it
    // does not look like an old one being delivered again.
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    nlohmann::json message = {{"message_id", "om_in_1"},
                              {"chat_id", "oc_group"},
                              {"chat_type", "group"},
                              {"message_type", "text"},
                              {"content", "{\"text\":\"你好\"}"},
                              {"create_time", std::to_string(now_ms)}};
    // Sent in two parts, so the receiver has to put the message together before it can read it.
    // The returned id is what the acknowledgement is matched against.
    const auto pushed = ws.push_message(message, /*parts=*/2, "ou_alice");
    ASSERT_TRUE(ws.wait_for_ack(pushed).has_value());

    ASSERT_TRUE(feishu.wait_for_sent(1, std::chrono::seconds(30)));
    const auto sent = feishu.sent();
    ASSERT_EQ(sent.size(), 1u);
    // Through the gateway the answer goes back to the chat the message came from, not to the
    // sender `ou_alice`.
    EXPECT_EQ(sent[0]["receive_id"], "oc_group");
    EXPECT_EQ(sent[0]["receive_id_type"], "chat_id");
    EXPECT_EQ(sent[0]["msg_type"], "text");
    // Compared as exact text, so the space after the colon and the unescaped Chinese characters
    // are part of what is checked.
    EXPECT_EQ(sent[0]["content"], "{\"text\": \"你好，我是助手\"}");
    // The model saw the user's text.
    bool seen = false;
    // All request bodies are searched, because the test does not fix which of the model calls
    // carries the user's words.
    for (const auto& body : model.bodies()) seen = seen || body.dump().find("你好") != std::string::npos;
    EXPECT_TRUE(seen);
    // Neither the app secret nor the tenant token reached a log line on the way.
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.text.find(FeishuFake::kAppSecret), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("fake-tenant-token"), std::string::npos) << line.text;
    }
}

}  // namespace
}  // namespace tovalin::im

namespace tovalin::im {
namespace {

TEST(FeishuChannelRegistration, TheBuiltInKindsIncludeFeishu) {
    // This test uses the process-wide registry, not a private one like the fixture above, so it
    // checks the registration that the application itself uses.
    register_channel_adapters();
    EXPECT_EQ(ChannelRegistry::instance().kind_name(ChannelType::FEISHU), "FeishuAdapter");
    auto adapter = ChannelRegistry::instance().create_adapter(
        ChannelType::FEISHU, "feishu_main", {{"app_id", "cli_a"}, {"app_secret", "s"}, {"encrypt_key", ""}});
    // An ASSERT, because the next line dereferences the same cast and would crash on null.
    ASSERT_NE(std::dynamic_pointer_cast<FeishuAdapter>(adapter), nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<FeishuAdapter>(adapter)->app_id(), "cli_a");
    // The registry outlives the test, so the adapter is removed to keep it from showing up in
    // later tests of the same process.
    ChannelRegistry::instance().remove_adapter("feishu_main");
}

}  // namespace
}  // namespace tovalin::im
