// The window's IM seam over the real gateway manager (real gateway and worker on 127.0.0.1, fake
// channel kinds): the seam answers the process's manager, its running flag and start-up error, and a
// channel started by a refresh through the seam reaches the window as its notice.
#include <chrono>
#include <memory>
#include <thread>

#include <QtTest/QtTest>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "gui/controllers/window_parts.h"
#include "gui/modules/im_services.h"
#include "middleware/im/gateway/gateway.h"
#include "middleware/im/gateway_starter.h"
#include "support/gui_test_main.h"
#include "support/im/fake_channel_adapter.h"
#include "support/window_fixture.h"

using namespace tovalin;
using namespace tovalin::gui;

namespace {

// Stops the process's manager before the registry and configuration it uses go away.
struct GatewayStop {
    ~GatewayStop() { im::stop_gateway(); }
};

class SilentAgent : public im::BridgeAgent {
public:
    boost::asio::awaitable<void> reply_stream(std::string, std::string, agent::RunEventSink) override { co_return; }
};

im::GatewayManagerOptions manager_options(test::TestEnvironment& env, im::ChannelRegistry& registry) {
    im::GatewayManagerOptions o;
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
    void init() { install_im_services(); }
    void cleanup() {
        im::stop_gateway();
        im_services() = IMServices{};
    }

    void noManagerUntilTheGatewayStarts() {
        QVERIFY(im_services().get_gateway_manager);
        QVERIFY(im_services().get_gateway_manager() == nullptr);
    }

    void startedChannelReachesTheWindowAsANotice() {
        test::TestEnvironment env;
        im::ChannelRegistry registry;
        for (auto c : {im::ChannelType::FEISHU, im::ChannelType::DINGTALK, im::ChannelType::WECOM, im::ChannelType::WECHAT})
            test::FakeChannelAdapter::register_kind(registry, c);
        env.config().set("gateway.enabled", true, true);
        GatewayStop stop;

        WindowServices services;
        WindowPartsOptions parts;
        parts.workspace = env.root() / "workspace";
        parts.events.config = &env.config();
        install_window_parts(services, parts);
        auto window = env.window(std::make_shared<test::ScriptedAgent>(), std::move(services));

        im::start_gateway_if_configured(manager_options(env, registry));
        auto manager = im_services().get_gateway_manager();
        QVERIFY(manager != nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(manager->is_running(), 10000);
        QVERIFY(!manager->get_startup_error().has_value());

        // Saved first, then the refresh on a thread other than the GUI's, as the settings page does.
        env.config().set("im.dingtalk.enabled", true, true);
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
        boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        auto options = manager_options(env, registry);
        options.websocket_port = taken.local_endpoint().port();
        im::start_gateway_if_configured(options);
        auto manager = im_services().get_gateway_manager();
        QVERIFY(manager != nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(manager->get_startup_error().has_value(), 10000);
        QVERIFY(!manager->is_running());
    }
};

TOVALIN_GUI_TEST_MAIN(ImServicesTest)

#include "im_services_qtest.moc"
