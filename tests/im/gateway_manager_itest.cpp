// The gateway manager on its own thread with the real gateway and worker, fake adapter kinds in a
// registry of its own, a configuration file of the test's own and an event bus of its own.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "middleware/config/config_manager.h"
#include "middleware/im/gateway/gateway.h"
#include "middleware/im/gateway_starter.h"
#include "support/im/fake_channel_adapter.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "utils/event_bus.h"

namespace tovalin::im {
namespace {

// Ends its coroutine at once without touching the event sink, so the worker has a working agent
// that produces no answer.
class SilentAgent : public BridgeAgent {
public:
    boost::asio::awaitable<void> reply_stream(std::string, std::string, agent::RunEventSink) override { co_return; }
};

// The manager gets plain pointers to the registry, the bus and the configuration, so it is
// declared last and destroyed first. Events are recorded on the publishing thread and read on the
// test thread, which is why the list has a mutex.
class GatewayManagerTest : public test::TempHome {
protected:
    ChannelRegistry registry;
    utils::EventBus bus;
    std::unique_ptr<config::ConfigManager> cfg;
    std::mutex mutex;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    std::shared_ptr<GatewayManager> manager;

    void SetUp() override {
        for (auto c : {ChannelType::FEISHU, ChannelType::DINGTALK, ChannelType::WECOM})
            test::FakeChannelAdapter::register_kind(registry, c);
        // The WeChat kind refuses to be made without a token, as the real channel fails without one.
        registry.register_kind(ChannelType::WECHAT, "FakeChannelAdapter", [](const ordered_json& values) {
            // A missing token reads as an empty string, so both cases throw inside the factory,
            // before an adapter exists.
            if (values.value("token", "").empty()) throw std::runtime_error("微信 token 未配置");
            return std::make_shared<test::FakeChannelAdapter>(ChannelType::WECHAT, values);
        });
        for (auto type : {utils::EventType::IM_SERVICE_STARTED, utils::EventType::IM_SERVICE_STOPPED,
                          utils::EventType::IM_SERVICE_START_FAILED, utils::EventType::IM_SERVICE_STOP_FAILED}) {
            // The handler runs on the thread that publishes, so it takes the lock before adding to
            // the list. Each record pairs the event type's name with its payload.
            bus.subscribe(type, [this](const utils::Event& e) {
                std::lock_guard lock(mutex);
                EXPECT_EQ(e.source, "gateway_starter");
                events.emplace_back(std::string(utils::event_type_name(e.type)), e.data);
            });
        }
        // The configuration object is created by this first call, so options() has a valid pointer
        // to pass on in every test.
        write_config(true, {});
    }

    void TearDown() override {
        // The shutdown has to come before the base teardown, because the manager's token file lies
        // in the temporary home. Tests that reset the manager themselves leave a null pointer
        // here.
        if (manager) manager->shutdown();
        manager.reset();
        TempHome::TearDown();
    }

    // Builds the file anew from the minimal configuration, so a platform from an earlier call is
    // gone unless it is passed again. The same ConfigManager is reloaded, which keeps the pointer
    // held by a running manager valid.
    void write_config(bool gateway_enabled, std::map<std::string, ordered_json> platforms) {
        auto user = config::ConfigManager::minimal_user_config();
        user["gateway"]["enabled"] = gateway_enabled;
        for (auto& [name, section] : platforms) user["im"][name] = section;
        const auto path = home() / "cfg" / "config.json";
        test::write_file(path.string() + ".new", user.dump(2));
        // Renaming over the old file on the same file system replaces it in one step, so a reader
        // on another thread finds the old or the new text and not a half-written one.
        std::filesystem::rename(path.string() + ".new", path);
        if (!cfg) cfg = std::make_unique<config::ConfigManager>(path);
        cfg->load();
    }

    // Port 0 lets the system choose, so tests do not compete for fixed ports; ws_port is set by
    // the test that needs a busy one.
    GatewayManagerOptions options(std::uint16_t ws_port = 0) {
        GatewayManagerOptions o;
        o.websocket_port = ws_port;
        o.webhook_port = 0;
        o.registry = &registry;
        o.token_file = home() / "gw" / "gateway.token";
        o.worker.bridge.agent_factory = [] { return std::make_shared<SilentAgent>(); };
        o.config = cfg.get();
        o.bus = &bus;
        o.release_step_limit = std::chrono::milliseconds(2000);
        return o;
    }

    // Checks about once a millisecond for up to ten seconds. The condition is tried before the
    // deadline, so one that already holds succeeds without a sleep.
    bool wait_until(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // The assertion returns from this helper only, so after a failure the calling test still goes
    // on; the streamed startup error tells why.
    void start() {
        manager = std::make_shared<GatewayManager>(options());
        manager->start_in_background();
        ASSERT_TRUE(wait_until([&] { return manager->is_running(); })) << manager->get_startup_error().value_or("");
    }

    // Empties the list as it returns it, so each check sees just what was published since the
    // previous one.
    std::vector<std::pair<std::string, nlohmann::json>> take_events() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
};

// Walks one platform from absent to started, unchanged and stopped. The events are taken straight
// after refresh_channels_sync, without polling, so that call must not return before they have been
// published.
TEST_F(GatewayManagerTest, NothingEnabledThenEnableAndRefresh) {
    start();
    EXPECT_TRUE(take_events().empty());
    EXPECT_TRUE(manager->gateway()->listAccounts().empty());

    write_config(true, {{"dingtalk", {{"enabled", true}}}});
    manager->refresh_channels_sync();
    auto seen = take_events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "IM_SERVICE_STARTED");
    EXPECT_EQ(seen[0].second, (nlohmann::json{{"platform", "钉钉"}, {"platform_id", "dingtalk"}}));

    // Nothing changed: every platform answers "none" and nothing is published.
    manager->refresh_channels_sync();
    EXPECT_TRUE(take_events().empty());

    // The gateway switched off stops every started account.
    write_config(false, {{"dingtalk", {{"enabled", true}}}});
    manager->refresh_channels_sync();
    seen = take_events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "IM_SERVICE_STOPPED");
    EXPECT_EQ(seen[0].second["platform_id"], "dingtalk");
    EXPECT_FALSE(seen[0].second.contains("error"));
}

// At start the WeChat factory throws, which leaves Feishu's event as the only one. At the refresh
// Feishu is already running and adds nothing, while WeChat is tried again and its failure is now
// published, so the count is one both times.
TEST_F(GatewayManagerTest, WechatWithoutTokenOnlyWarnsAtStartButFailsAtRefresh) {
    write_config(true, {{"wechat", {{"enabled", true}}}, {"feishu", {{"enabled", true}}}});
    start();
    auto seen = take_events();
    ASSERT_EQ(seen.size(), 1u);  // feishu only
    EXPECT_EQ(seen[0].second["platform"], "飞书");

    manager->refresh_channels_sync();
    seen = take_events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "IM_SERVICE_START_FAILED");
    EXPECT_EQ(seen[0].second["platform"], "微信");
    EXPECT_FALSE(seen[0].second.value("error", "").empty());
}

TEST_F(GatewayManagerTest, RefreshBeforeStartIsRefusedAndOnTheGatewayThreadDoesNotWaitOnItself) {
    // This manager is created but not started, so the refresh must return by itself although no
    // gateway thread could carry it out.
    manager = std::make_shared<GatewayManager>(options());
    manager->refresh_channels_sync();  // not running: only a warning
    EXPECT_TRUE(take_events().empty());
    manager.reset();

    start();
    // Subscribers run on the gateway thread: one that asks for a refresh there must not wait on itself.
    std::atomic<int> nested{0};
    // The counter lets just the first event ask for a nested refresh, so a repeated start would
    // show in the count without recursing. The handler refers to a local variable and is
    // unsubscribed below, before teardown can publish more.
    auto subscription = bus.subscribe(utils::EventType::IM_SERVICE_STARTED, [&](const utils::Event&) {
        if (nested++ == 0) manager->refresh_channels_sync();
    });
    write_config(true, {{"wecom", {{"enabled", true}}}});
    manager->refresh_channels_sync();
    EXPECT_EQ(nested.load(), 1);
    bus.unsubscribe(utils::EventType::IM_SERVICE_STARTED, subscription);
    EXPECT_EQ(take_events()[0].second["platform_id"], "wecom");
}

TEST_F(GatewayManagerTest, TakenPortIsTheStartupErrorAndShutdownJoins) {
    boost::asio::io_context io;
    // The acceptor stays open through the test, so the manager cannot get this port.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    manager = std::make_shared<GatewayManager>(options(taken.local_endpoint().port()));
    manager->start_in_background();
    // The startup error is what signals the end of this start, since is_running stays false.
    ASSERT_TRUE(wait_until([&] { return manager->get_startup_error().has_value(); }));
    EXPECT_FALSE(manager->is_running());
    // A plain sentence naming the port, the host and the setting: no library source location.
    const std::string port = std::to_string(taken.local_endpoint().port());
    EXPECT_EQ(*manager->get_startup_error(), "port " + port + " on 127.0.0.1 is in use; change gateway.websocket_port");
    // The error can become visible before its event has been recorded, so the event gets a wait of
    // its own. The lock is released with each call of the lambda, which lets take_events lock
    // again afterwards.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return !events.empty();
    }));
    auto seen = take_events();
    EXPECT_EQ(seen[0].first, "IM_SERVICE_START_FAILED");
    EXPECT_EQ(seen[0].second, (nlohmann::json{{"platform", "IM 网关"}, {"platform_id", "gateway"},
                                              {"error", *manager->get_startup_error()}}));
    // After a failed start both calls still have to return: neither may wait for a gateway that is
    // not there.
    manager->refresh_channels_sync();
    manager->shutdown();
    EXPECT_EQ(manager->gateway(), nullptr);
}

TEST_F(GatewayManagerTest, PortOutsideTheRangeIsRefusedByName) {
    // Each key in turn gets the bad value while the other stays valid, so the message has to name
    // the right one.
    for (const char* key : {"websocket_port", "webhook_port"}) {
        SCOPED_TRACE(key);
        auto user = ordered_json::parse(test::read_file(home() / "cfg" / "config.json"));
        user["gateway"]["enabled"] = true;
        user["gateway"]["websocket_port"] = 8765;
        user["gateway"]["webhook_port"] = 18080;
        // This overrides one of the two valid ports set just above; 98765 is beyond 65535, the
        // highest port number.
        user["gateway"][key] = 98765;
        // The file is changed without a reload here, so the message can quote 98765 only if the
        // configuration is read again after this write.
        test::write_file(home() / "cfg" / "config.json", user.dump(2));
        // Not started, and told as a failed start (the window shows it as it shows a busy port).
        start_gateway_if_configured(options());
        // This local hides the fixture's member of the same name, so teardown does not shut this
        // manager down; stop_gateway below does.
        auto manager = get_gateway_manager();
        ASSERT_NE(manager, nullptr);
        EXPECT_FALSE(manager->is_running());
        EXPECT_EQ(manager->get_startup_error(),
                  "gateway." + std::string(key) + " must be a port from 1 to 65535, not 98765");
        // Clears the process-wide manager, so the next key starts from an empty state.
        stop_gateway();
    }
}

// A channel whose stop never returns: the release passes its limit and the loop is stopped. The
// gateway is forgotten with it (the process-wide handle too), so nothing reaches a stopped gateway
// and nothing outlives its loop.
TEST_F(GatewayManagerTest, ForcedReleaseForgetsTheGateway) {
    // Takes the place of the Feishu kind registered in SetUp. The values arrive const, so the flag
    // that makes the stop hang is set on a copy.
    registry.register_kind(ChannelType::FEISHU, "FakeChannelAdapter", [](const ordered_json& values) {
        auto hanging = values;
        hanging["hang_stop"] = true;
        return std::make_shared<test::FakeChannelAdapter>(ChannelType::FEISHU, hanging);
    });
    write_config(true, {{"feishu", {{"enabled", true}}}});
    auto o = options();
    // A short limit reaches the forced path quickly; with the fixture's 2000 ms the test would
    // spend that long on the hanging stop.
    o.release_step_limit = std::chrono::milliseconds(20);
    manager = std::make_shared<GatewayManager>(o);
    manager->start_in_background();
    ASSERT_TRUE(wait_until([&] { return manager->is_running(); })) << manager->get_startup_error().value_or("");
    // The handle is checked before the release too, otherwise finding it null afterwards would
    // prove nothing.
    ASSERT_NE(get_gateway(), nullptr);
    test::LogCapture logs;
    manager->shutdown();
    EXPECT_TRUE(logs.contains("Release took too long"));
    EXPECT_EQ(manager->gateway(), nullptr);
    EXPECT_EQ(get_gateway(), nullptr);
    // Destroys the manager within the test, so destruction after a forced release is exercised
    // here and teardown finds nothing left to stop.
    manager.reset();
}

// A channel whose stop waits until the test opens its gate.
class GatedStopAdapter : public test::FakeChannelAdapter {
public:
    using FakeChannelAdapter::FakeChannelAdapter;
    // Both are static so that the test can use them without holding the adapter. They keep their
    // values between tests, so a test has to set them before it starts a manager.
    static inline std::atomic<bool> gate_closed{false};
    static inline std::atomic<int> stops_entered{0};

protected:
    boost::asio::awaitable<void> _do_stop() override {
        // Counted before the gate, so the test can tell that a stop has been entered while it is
        // still held there.
        ++stops_entered;
        boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
        while (gate_closed.load()) {
            // Awaiting a timer gives the thread back between checks. A blocking sleep would stall
            // the gateway's loop, and the waiting release could not be observed.
            tick.expires_after(std::chrono::milliseconds(1));
            co_await tick.async_wait(boost::asio::use_awaitable);
        }
        co_await FakeChannelAdapter::_do_stop();
    }
};

// A release asked for while a refresh is inside a channel's stop waits for the refresh: the channel is
// stopped once, by the refresh, and the release finds it gone.
TEST_F(GatewayManagerTest, ReleaseDuringARefreshsChannelStopWaitsForTheRefresh) {
    std::shared_ptr<GatedStopAdapter> adapter;
    std::mutex made;
    registry.register_kind(ChannelType::FEISHU, "FakeChannelAdapter", [&](const ordered_json& values) {
        auto a = std::make_shared<GatedStopAdapter>(ChannelType::FEISHU, values);
        // The factory runs on the manager's side and the test reads the pointer later, so both
        // take this mutex.
        std::lock_guard lock(made);
        adapter = a;
        return a;
    });
    // The gate is closed before the manager starts, so the first stop of the channel is sure to be
    // held.
    GatedStopAdapter::gate_closed = true;
    GatedStopAdapter::stops_entered = 0;
    write_config(true, {{"feishu", {{"enabled", true}}}});
    auto o = options();
    // The limit must outlast the time the gate is closed; otherwise the release would be forced,
    // as in the test before, instead of waiting.
    o.release_step_limit = std::chrono::seconds(60);
    manager = std::make_shared<GatewayManager>(o);
    manager->start_in_background();
    ASSERT_TRUE(wait_until([&] { return manager->is_running(); })) << manager->get_startup_error().value_or("");

    test::LogCapture logs;
    write_config(true, {{"feishu", {{"enabled", false}}}});
    // The refresh blocks until the gate opens, so it needs a thread of its own, and so does the
    // shutdown below.
    std::thread refresher([&] { manager->refresh_channels_sync(); });
    // The shutdown is requested only after the refresh has entered the stop; asked for earlier, it
    // might run first and there would be no overlap to test.
    ASSERT_TRUE(wait_until([&] { return GatedStopAdapter::stops_entered.load() == 1; }));
    std::thread stopper([&] { manager->shutdown(); });
    ASSERT_TRUE(wait_until([&] { return logs.contains("Release waits for the channel refresh in progress"); }));
    // Checked while the gate is still closed: the release has announced its wait and must not have
    // begun its own stops.
    EXPECT_FALSE(logs.contains("Stopping all IM channels"));
    GatedStopAdapter::gate_closed = false;
    refresher.join();
    stopper.join();

    const auto lines = logs.lines();
    // Gives the position of the first captured line holding the fragment, or -1. The two ASSERT_GE
    // checks below rule out -1, which would otherwise count as earlier than a real position and
    // let the comparison pass.
    auto index_of = [&](std::string_view fragment) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].text.find(fragment) != std::string::npos) return static_cast<long>(i);
        return -1L;
    };
    const long refreshed = index_of("feishu stopped successfully");
    const long released = index_of("Stopping all IM channels");
    ASSERT_GE(refreshed, 0);
    ASSERT_GE(released, 0);
    EXPECT_LT(refreshed, released) << "the release ran inside the refresh's channel stop";
    // One entry for the whole test: the release did not stop the channel a second time.
    EXPECT_EQ(GatedStopAdapter::stops_entered.load(), 1);
    std::lock_guard lock(made);
    EXPECT_EQ(adapter->stop_calls.load(), 1);
}

// The settings card's query, and the warning when a channel (and the worker) starts with nobody listed.
TEST_F(GatewayManagerTest, EmptySenderAllowListIsReportedAndWarned) {
    write_config(true, {{"dingtalk", {{"enabled", true}, {"allowed_senders", ordered_json::array()}}},
                        {"feishu", {{"enabled", true}, {"allowed_senders", {"ou_owner"}}}},
                        {"wecom", {{"enabled", false}}}});
    struct Case {
        const char* platform;
        bool empty;
    };
    // The query counts an empty list, a section without the key (wecom) and a missing section
    // (wechat) all as empty. Whether the platform is enabled plays no part, since wecom is
    // switched off.
    for (const Case c : {Case{"dingtalk", true}, Case{"feishu", false}, Case{"wecom", true}, Case{"wechat", true}}) {
        SCOPED_TRACE(c.platform);
        EXPECT_EQ(sender_allow_list_empty(c.platform, cfg.get()), c.empty);
    }

    // The capture has to be in place before the start, because that is when the manager and the
    // worker give their warnings.
    test::LogCapture logs;
    start();
    EXPECT_TRUE(logs.contains("[GatewayManager] im.dingtalk.allowed_senders is empty", spdlog::level::warn));
    EXPECT_TRUE(logs.contains("[GatewayWorker] im.dingtalk.allowed_senders is empty", spdlog::level::warn));
    EXPECT_FALSE(logs.contains("im.feishu.allowed_senders is empty"));
    EXPECT_FALSE(logs.contains("im.wecom.allowed_senders is empty"));  // not enabled: nothing started
}

TEST_F(GatewayManagerTest, ProcessWideManager) {
    write_config(false, {});
    // With the gateway switched off in the configuration, the call creates no manager at all.
    start_gateway_if_configured(options());
    EXPECT_EQ(get_gateway_manager(), nullptr);

    write_config(true, {});
    // The configured ports: two free ones of 127.0.0.1.
    auto user = ordered_json::parse(test::read_file(home() / "cfg" / "config.json"));
    boost::asio::io_context io;
    for (const char* key : {"websocket_port", "webhook_port"}) {
        // The probe closes at the end of each turn, so the port it found can be bound by the
        // gateway afterwards.
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        user["gateway"][key] = probe.local_endpoint().port();
    }
    test::write_file(home() / "cfg" / "config.json", user.dump(2));
    start_gateway_if_configured(options());
    // This shared pointer keeps the manager alive after stop_gateway has cleared the process-wide
    // one, so its state can still be asked below.
    auto made = get_gateway_manager();
    ASSERT_NE(made, nullptr);
    ASSERT_TRUE(wait_until([&] { return made->is_running(); }));
    made->start_in_background();  // only "Already running"
    stop_gateway();
    EXPECT_EQ(get_gateway_manager(), nullptr);
    EXPECT_FALSE(made->is_running());
}

}  // namespace
}  // namespace tovalin::im
