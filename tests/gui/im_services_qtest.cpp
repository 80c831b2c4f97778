// The window's IM seam over the real gateway manager (real gateway and worker on 127.0.0.1, fake
// channel kinds): the seam answers the process's manager, its running flag and start-up error, and a
// channel started by a refresh through the seam reaches the window as its notice. /feishu drives the
// real Feishu bridge against the fake platform and long connection.
#include <chrono>
#include <memory>
#include <thread>

#include <QtTest/QtTest>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bootstrap.h"
#include "gui/controllers/window_parts.h"
#include "gui/modules/im_services.h"
#include "im/feishu_bridge.h"
#include "middleware/im/gateway/gateway.h"
#include "middleware/im/gateway_starter.h"
#include "middleware/im/im_platform/feishu/connection_claims.h"
#include "gui/i18n/i18n.h"
#include "support/gui_test_main.h"
#include "support/im/fake_channel_adapter.h"
#include "support/im/feishu_fake.h"
#include "support/im/feishu_ws_fake.h"
#include "support/temp_home.h"
#include "support/window_fixture.h"

using namespace tovalin;
using namespace tovalin::gui;

namespace {

// Stops the process's manager before the registry and configuration it uses go away.
struct GatewayStop {
    // Being a destructor, this also runs when a failed QVERIFY or QCOMPARE returns early from the
    // test function.
    ~GatewayStop() { im::stop_gateway(); }
};

// An agent that ends each run without handing the sink a single event. The gateway tests push no
// message through a channel, so they need an agent only to fill the factory slot.
class SilentAgent : public im::BridgeAgent {
public:
    boost::asio::awaitable<void> reply_stream(std::string, std::string, agent::RunEventSink) override { co_return; }
};

// An agent whose whole answer is one RUN_FINISHED event with the text in outputText, with no
// partial text before it. The Feishu test finds that text again in the message sent to the
// platform.
class EchoAgent : public im::BridgeAgent {
public:
    boost::asio::awaitable<void> reply_stream(std::string, std::string content, agent::RunEventSink sink) override {
        nlohmann::ordered_json finished = {{"outputText", "echo: " + content}};
        // The event is a local of the coroutine, so it stays alive in the coroutine's frame until
        // the awaited sink has finished with it.
        auto event = agent::build_event(agent::AGUIEventType::RUN_FINISHED, "run", "t", finished);
        co_await sink(event);
    }
};

// The last system message of the chat.
QString last_text(TovalinRGUIImproved& window) {
    const auto& rows = window.chat()->rows();
    // An empty chat gives an empty text, since back() on an empty container is undefined; the
    // caller's comparison then fails in the normal way.
    return rows.empty() ? QString() : rows.back().message.text;
}

// Runs a slash command as if typed and returns the newest chat text. Without wait_for_finish the
// chat is read as soon as handle_command returns, which suits only commands that have written
// their answer by then. The result of the wait is not checked: after 15 seconds the last text is
// returned anyway and the caller's comparison decides.
QString run_command(TovalinRGUIImproved& window, const std::string& command, bool wait_for_finish = false) {
    auto& commands = WindowParts::of(window)->commands();
    QSignalSpy finished(&commands, &CommandController::commandFinished);
    commands.handle_command(command);
    if (wait_for_finish) finished.wait(15000);
    return last_text(window);
}

// Options shared by the gateway tests. The registry and the configuration are handed over by
// address, so both must outlive the manager built from these options. The token file sits under
// the temporary root, away from the user's own.
im::GatewayManagerOptions manager_options(test::TestEnvironment& env, im::ChannelRegistry& registry) {
    im::GatewayManagerOptions o;
    // Port 0 lets the system pick a free port, so runs on the same machine do not collide. The
    // taken-port test overrides the websocket port afterwards.
    o.websocket_port = 0;
    o.webhook_port = 0;
    o.registry = &registry;
    o.token_file = env.root() / "gw" / "gateway.token";
    o.worker.bridge.agent_factory = [] { return std::make_shared<SilentAgent>(); };
    o.config = &env.config();
    o.release_step_limit = std::chrono::milliseconds(2000);
    return o;
}

}  // namespace

class ImServicesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The commands' answers and the notices are read in the Chinese window.
    void init() {
        install_im_services();
        QVERIFY(set_language("zh-CN", false));
    }
    // The seam, the gateway, the bridge and its started flag belong to the process and not to a
    // test, so they are undone after each test function. Both services are stopped before the seam
    // is emptied; init() fills it again for the next test.
    void cleanup() {
        QVERIFY(set_language("en-US", false));
        im::stop_gateway();
        im::stop_feishu_bridge_now();
        im_services() = IMServices{};
        app::_feishu_bridge_started = false;
    }

    void feishuCommandDrivesTheRealBridge() {
        test::TestEnvironment env;
        test::FeishuFake fake;
        test::FeishuWsFake ws;
        ws.install_discovery(fake.server());
        // The bridge and its receiver read the process's configuration file.
        auto user = config::ConfigManager::minimal_user_config();
        user["im"]["feishu"] = nlohmann::ordered_json{{"app_id", test::FeishuFake::kAppId},
                                                      {"app_secret", test::FeishuFake::kAppSecret},
                                                      {"base_url", fake.base_url()}};
        // The file is written first and loaded after, so g_config and the file agree before the
        // bridge module is installed. The base_url in it points at the fake platform.
        test::write_file(config::g_config.user_config_path(), utils::json_dumps(user));
        config::g_config.load();
        const auto workspace = env.root() / "ws";
        auto db = std::make_shared<storage::DatabaseManager>();
        db->init(storage::db_url_from_path(env.root() / "db" / "bridge.db"));
        storage::create_tables(db->engine());
        // The fake is captured by reference while the workspace path and the database pointer are
        // copied, so the factory may be called only while the fake exists. Each call builds fresh
        // options.
        install_feishu_bridge_module([&fake, workspace, db]() {
            im::FeishuBridgeOptions o;
            o.base.agent_factory = [] { return std::make_shared<EchoAgent>(); };
            o.base.db = db;
            o.receiver.base_url = fake.base_url();
            // Both reconnect delays are a few milliseconds long, so a reconnect would not hold up
            // the test.
            o.receiver.reconnect_interval = std::chrono::milliseconds(50);
            o.receiver.reconnect_nonce = std::chrono::milliseconds(1);
            o.workspace_dir = workspace;
            return o;
        });

        WindowServices services;
        WindowPartsOptions parts;
        parts.workspace = env.root() / "workspace";
        install_window_parts(services, parts);
        auto window = env.window(std::make_shared<test::ScriptedAgent>(), std::move(services));

        // Without the app's credentials the start fails at once and says what is missing.
        auto without = user;
        // The key is removed from a copy; the complete settings stay in user and are written back
        // once the refusal has been checked.
        without["im"]["feishu"].erase("app_secret");
        test::write_file(config::g_config.user_config_path(), utils::json_dumps(without));
        // No load() follows the write above, so the expected refusal depends on the start reading
        // the file again by itself.
        const QString refused = run_command(*window, "/feishu start");
        QVERIFY2(refused.startsWith(QStringLiteral("启动飞书长链接失败：飞书长链接需要 app_id 和 app_secret")), qPrintable(refused));
        QVERIFY(!app::_feishu_bridge_started.load());
        QVERIFY(im::get_feishu_bridge() == nullptr);
        test::write_file(config::g_config.user_config_path(), utils::json_dumps(user));

        QCOMPARE(run_command(*window, "/feishu start"), QStringLiteral("✓ 飞书长链接已启动，等待消息中..."));
        QVERIFY(app::_feishu_bridge_started.load());
        // The command may answer before the connection is up. The fake's connection count and then
        // the bridge's running state are therefore waited for before the status is asked.
        QVERIFY(ws.wait_for_connections(1));
        QTRY_VERIFY(im::get_feishu_bridge() && im::get_feishu_bridge()->is_running());
        QCOMPARE(run_command(*window, "/feishu status"), QStringLiteral("飞书长链接状态：**运行中** ✓（由 /feishu start 建立）"));

        // The content field is JSON packed into a string, as the platform sends it, so the text is
        // nested one level deeper than the other fields.
        ws.push_message({{"content", R"({"text":"你好"})"}, {"chat_id", "oc_p2p"}, {"chat_type", "p2p"}}, 1, "ou_alice");
        QVERIFY(fake.wait_for_sent(1));
        const auto sent = fake.sent().front();
        // The reply to a p2p message is addressed to the sender, ou_alice, and not to the chat id
        // oc_p2p.
        QCOMPARE(QString::fromStdString(sent["receive_id"].get<std::string>()), QStringLiteral("ou_alice"));
        const auto content = nlohmann::ordered_json::parse(sent["content"].get<std::string>());
        QCOMPARE(QString::fromStdString(content["text"].get<std::string>()), QStringLiteral("echo: 你好"));

        // Stopping ends after handle_command has returned, so the answer is read only once
        // commandFinished has arrived.
        QCOMPARE(run_command(*window, "/feishu stop", true), QStringLiteral("✓ 飞书长链接已停止"));
        QVERIFY(!app::_feishu_bridge_started.load());
        QVERIFY(im::get_feishu_bridge() == nullptr);
        QVERIFY(ws.wait_for_client_closes(1));
        QVERIFY(std::filesystem::exists(workspace / im::FeishuBridge::kSessionsFile));
        QCOMPARE(run_command(*window, "/feishu status"), QStringLiteral("飞书长链接状态：未运行（使用 `/feishu start` 启动）"));

        // The gateway's channel holding the same app: the start still goes ahead, with the warning.
        {
            // The claim lives until the end of this block, so the second start meets an app id
            // that already has a holder.
            im::platform::FeishuConnectionClaim channel(test::FeishuFake::kAppId, "gateway channel");
            const QString text = run_command(*window, "/feishu start");
            QVERIFY2(text.startsWith(QStringLiteral("✓ 飞书长链接已启动，等待消息中...\n⚠️")), qPrintable(text));
            QVERIFY(text.contains(QString::fromUtf8(test::FeishuFake::kAppId)));
            // The fake counts connections over its whole life: the first start made one and this
            // start makes the second, although the first is closed by now.
            QVERIFY(ws.wait_for_connections(2));
            QCOMPARE(run_command(*window, "/feishu stop", true), QStringLiteral("✓ 飞书长链接已停止"));
        }
    }

    void noManagerUntilTheGatewayStarts() {
        // The seam's function is checked before it is called, so a seam that was never filled
        // shows up as its own failure.
        QVERIFY(im_services().get_gateway_manager);
        QVERIFY(im_services().get_gateway_manager() == nullptr);
    }

    void startedChannelReachesTheWindowAsANotice() {
        test::TestEnvironment env;
        im::ChannelRegistry registry;
        for (auto c : {im::ChannelType::FEISHU, im::ChannelType::DINGTALK, im::ChannelType::WECOM, im::ChannelType::WECHAT})
            test::FakeChannelAdapter::register_kind(registry, c);
        env.config().set("gateway.enabled", true, true);
        // Declared after env and registry, so it is destroyed before them. The window comes later
        // still and is gone before the manager stops.
        GatewayStop stop;

        WindowServices services;
        WindowPartsOptions parts;
        parts.workspace = env.root() / "workspace";
        parts.events.config = &env.config();
        // The window and its parts are in place before the gateway starts, and parts.events reads
        // the same configuration as the manager.
        install_window_parts(services, parts);
        auto window = env.window(std::make_shared<test::ScriptedAgent>(), std::move(services));

        im::start_gateway_if_configured(manager_options(env, registry));
        auto manager = im_services().get_gateway_manager();
        QVERIFY(manager != nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(manager->is_running(), 10000);
        QVERIFY(!manager->get_startup_error().has_value());

        // Saved first, then the refresh on a thread other than the GUI's, as the settings page does.
        env.config().set("im.dingtalk.enabled", true, true);
        // join() blocks the GUI thread, so the refresh has to finish without help from its event
        // loop. The toast is waited for afterwards, when QTRY_VERIFY lets events run again.
        std::thread([manager]() { manager->refresh_channels_sync(); }).join();
        QTRY_VERIFY(window->feedback()->toast());
        QCOMPARE(window->feedback()->toast()->message(), QStringLiteral("✓ 钉钉 服务已启动"));
    }

    void takenPortIsTheStartupError() {
        test::TestEnvironment env;
        im::ChannelRegistry registry;
        env.config().set("gateway.enabled", true, true);
        GatewayStop stop;
        boost::asio::io_context io;
        // The acceptor binds and listens on a port chosen by the system and keeps it until the
        // test ends. Nobody has to accept on it: holding the port is enough to make the gateway's
        // own bind fail.
        boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        auto options = manager_options(env, registry);
        options.websocket_port = taken.local_endpoint().port();
        im::start_gateway_if_configured(options);
        auto manager = im_services().get_gateway_manager();
        // A failed start still leaves a manager behind the seam, because the error is read from
        // that object.
        QVERIFY(manager != nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(manager->get_startup_error().has_value(), 10000);
        QVERIFY(!manager->is_running());
    }
};

TOVALIN_GUI_TEST_MAIN(ImServicesTest)

#include "im_services_qtest.moc"
