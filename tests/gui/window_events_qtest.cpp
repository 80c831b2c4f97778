// Events published on other threads reach the window on its own thread; the sign-in glue, the WeChat
// login with its channel restart against a fake gateway manager, the close request and the exit; and
// the workspace drawer over a real folder (tree, selection, search, delete, copy, reveal with fake
// file managers).
#include <csignal>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include <QClipboard>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QWindow>
#include <QtTest/QtTest>

#include <sys/stat.h>

#include "gui/controllers/window_parts.h"
#include "gui/i18n/i18n.h"
#include "gui/modules/im_services.h"
#include "gui/widgets/workspace_index.h"
#include "support/gui_test_main.h"

#include "support/window_fixture.h"
#include "utils/text.h"

using namespace tovalin;
using namespace tovalin::gui;
namespace fs = std::filesystem;
using utils::EventType;

namespace {

class FakeGateway : public GatewayManager {
public:
    bool is_running() const override { return running; }
    void refresh_channels_sync() override {
        // Never on the GUI thread; record what the configuration said at each refresh.
        on_gui_thread.push_back(QThread::currentThread() == qApp->thread());
        enabled_seen.push_back(config->get("im.wechat.enabled").get<bool>());
    }
    std::optional<std::string> get_startup_error() const override {
        std::lock_guard lock(mutex);
        return startup_error;
    }
    void fail_start(std::string error) {
        std::lock_guard lock(mutex);
        startup_error = std::move(error);
    }
    void stop_receiving() override { steps.push_back("stop_receiving"); }
    void shutdown(std::chrono::milliseconds bound) override {
        steps.push_back("shutdown");
        shutdown_bound = bound;
    }
    bool running = true;
    std::vector<std::string> steps;  // of the exit, in order
    std::chrono::milliseconds shutdown_bound{0};
    mutable std::mutex mutex;
    std::optional<std::string> startup_error;
    config::ConfigManager* config = nullptr;
    std::vector<bool> on_gui_thread;
    std::vector<bool> enabled_seen;
};

struct Log {
    QStringList calls;
};

struct Fixture {
    test::TestEnvironment env;
    std::unique_ptr<TovalinRGUIImproved> w;
    WindowParts* parts = nullptr;
    std::shared_ptr<Log> log = std::make_shared<Log>();
    std::shared_ptr<FakeGateway> gateway;
    bool settings_exists = true;
    int exits = -1;

    explicit Fixture(bool with_gateway = false) {
        if (with_gateway) {
            gateway = std::make_shared<FakeGateway>();
            gateway->config = &env.config();
        }
        WindowServices services;
        WindowPartsOptions options;
        options.workspace = env.root() / "workspace";
        auto l = log;
        AccountHooks& a = options.events.account;
        a.clear_token = [l]() { l->calls << "clear_token"; };
        a.display_name = []() { return std::string("ann@example.org"); };
        a.update_user_area = [l](bool in, const std::string& name) {
            l->calls << QStringLiteral("user_area:%1:%2").arg(in).arg(QString::fromStdString(name));
        };
        a.show_login_dialog = [l]() { l->calls << "login_dialog"; };
        a.logout = [l](auto done) {
            l->calls << "logout";
            done({false, "server said no"});
        };
        a.settings_exists = [this]() { return settings_exists; };
        a.settings_open = []() { return true; };
        a.set_wechat_session_expired = [l](bool e) { l->calls << QStringLiteral("expired:%1").arg(e); };
        a.refresh_settings = [l]() { l->calls << "refresh_settings"; };
        a.show_wechat_login = [l](bool relogin) { l->calls << QStringLiteral("wechat_login:%1").arg(relogin); };
        auto gw = gateway;
        options.events.gateway_manager = [gw]() -> std::shared_ptr<GatewayManager> { return gw; };
        options.events.config = &env.config();
        options.events.end_process = [this](int status) { exits = status; };
        options.events.exit_wait_ms = 10;
        options.events.restart_pause_ms = 10;
        install_window_parts(services, options);
        w = env.window(std::make_shared<test::ScriptedAgent>(), std::move(services));
        parts = WindowParts::of(*w);
    }
    // Publishes from a thread of its own, as the gateway and the account client do.
    static void publish_from_thread(EventType type, nlohmann::json data) {
        std::thread([type, data]() { utils::publish(type, data, "test"); }).join();
    }
};

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

}  // namespace

class WindowEventsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void imEventMessages() {
        struct Case {
            EventType type;
            nlohmann::json data;
            const char* text;
            bool error;
        };
        // A known channel (by its id) is named in the window's language; another keeps the gateway's name.
        const Case chinese[] = {
            {EventType::IM_SERVICE_STARTED, {{"platform", "飞书"}, {"platform_id", "feishu"}}, "✓ 飞书 服务已启动", false},
            {EventType::IM_SERVICE_STOPPED, {{"platform_id", "wecom"}}, "✓ 企业微信 服务已停止", false},
            {EventType::IM_SERVICE_STOPPED, {{"platform_id", "matrix"}}, "✓ matrix 服务已停止", false},
            {EventType::IM_SERVICE_STARTED, nullptr, "✓ 未知平台 服务已启动", false},
            {EventType::IM_SERVICE_START_FAILED, {{"platform", "钉钉"}}, "✗ 钉钉 启动失败", true},
            {EventType::IM_SERVICE_STOP_FAILED, {{"platform", "微信"}, {"error", "boom"}}, "✗ 微信 停止失败: boom", true},
        };
        const Case english[] = {
            {EventType::IM_SERVICE_STARTED, {{"platform", "飞书"}, {"platform_id", "feishu"}}, "✓ Feishu service started", false},
            {EventType::IM_SERVICE_STOPPED, {{"platform_id", "wecom"}}, "✓ WeCom service stopped", false},
            {EventType::IM_SERVICE_STARTED, nullptr, "✓ Unknown platform service started", false},
            {EventType::IM_SERVICE_START_FAILED, {{"platform", "钉钉"}, {"platform_id", "dingtalk"}}, "✗ DingTalk failed to start", true},
            {EventType::IM_SERVICE_STOP_FAILED, {{"platform_id", "gateway"}, {"error", "boom"}}, "✗ IM gateway failed to stop: boom", true},
        };
        for (const auto& [code, table] : {std::pair{"zh-CN", std::span<const Case>(chinese)}, std::pair{"en-US", std::span<const Case>(english)}}) {
            QVERIFY(set_language(code, false));
            for (const auto& c : table) {
                const auto m = im_event_message(c.type, c.data);
                QCOMPARE(m.text, QString::fromUtf8(c.text));
                QCOMPARE(m.error, c.error);
            }
        }
        QVERIFY(set_language("zh-CN", false));
        // The error is told whole: a cut after 50 characters said "must be a port from 1 to 65".
        const std::string port_error = "gateway.websocket_port must be a port from 1 to 65535, not 70000";
        const auto whole = im_event_message(EventType::IM_SERVICE_START_FAILED, {{"platform", "IM 网关"}, {"error", port_error}});
        QCOMPARE(whole.text, QString::fromUtf8("✗ IM 网关 启动失败: " + port_error));
        // Only a runaway text is bounded, visibly, and never inside a character.
        std::string runaway;
        for (std::size_t i = 0; i < kMaxIMErrorChars; ++i) runaway += "🇨🇳";
        const auto cut = im_event_message(EventType::IM_SERVICE_START_FAILED, {{"platform", "钉钉"}, {"error", runaway}});
        const QString prefix = QStringLiteral("✗ 钉钉 启动失败: ");
        QVERIFY(cut.text.startsWith(prefix));
        QVERIFY(cut.text.endsWith(QStringLiteral("…")));
        const std::string body = cut.text.mid(prefix.size()).chopped(1).toStdString();
        QCOMPARE(body.size() % 8, 0u);
        QVERIFY(tovalin::utils::cp_length(body) < kMaxIMErrorChars);
        QVERIFY(tovalin::utils::cp_length(body) >= kMaxIMErrorChars - 2);
        QVERIFY(set_language("en-US", false));
    }

    // A gateway that fails to start after the window is up is told once, as the gateway says it,
    // without the source location of its error code.
    void aFailedGatewayStartIsToldOnce() {
        Fixture f(true);
        f.gateway->fail_start("port 8765 is in use; change gateway.websocket_port [system:98 at /usr/include/boost/asio/detail/impl/socket_ops.ipp:400:5 in function 'bind']");
        QTRY_VERIFY_WITH_TIMEOUT(f.w->feedback()->errorVisible(), 10000);
        QCOMPARE(f.w->feedback()->errorMessage(),
                 QStringLiteral("The IM gateway did not start: port 8765 is in use; change gateway.websocket_port"));
        f.w->feedback()->closeError();
        // Told once: the watch has ended, and a look at the manager again says nothing more.
        QSignalSpy shown(f.w->feedback(), &UIFeedbackController::errorChanged);
        f.parts->events().watch_gateway_start();
        QVERIFY(!f.w->feedback()->errorVisible());
        QCOMPARE(shown.count(), 0);
        QCOMPARE(readable_gateway_error("bind: Address already in use [system:98 at /x/y.ipp:1:2 in function 'b'] (127.0.0.1:8765)"),
                 std::string("bind: Address already in use (127.0.0.1:8765)"));
        QCOMPARE(readable_gateway_error("keeps [brackets] that are no location"), std::string("keeps [brackets] that are no location"));
    }

    // English and back: every text the switch changes comes back as it was, and a conversation's own
    // title is never replaced by a default one.
    void languageEnglishAndBackRestoresEverySwitchedText() {
        Fixture f;
        auto* feedback = f.w->feedback();
        struct Shown {
            QString title;
            QString status;
            QString token;
            bool operator==(const Shown&) const = default;
        };
        const auto shown = [&]() { return Shown{feedback->toolbarTitle(), feedback->statusText(), feedback->tokenText()}; };
        const struct {
            const char* name;
            const char* key;    // the title is this text in the language of the moment
            const char* title;  // else this title of the session's own
            bool translated;
        } cases[] = {
            {"default title", nullptr, "", true},
            {"new session", "sidebar.new_session", nullptr, true},
            {"a session's own title", nullptr, "Trip plan 旅行", false},
        };
        for (const auto& c : cases) {
            set_language("zh-CN", false);
            feedback->set_status(QString::fromStdString(t("input.status_ready")));
            feedback->update_token_display(10, 100);
            feedback->update_toolbar_title(c.key ? QString::fromStdString(t(c.key)) : QString::fromUtf8(c.title));
            const Shown chinese = shown();
            set_language("en-US", false);
            feedback->update_token_display(10, 100);  // the meter is written again by each turn
            const Shown english = shown();
            QVERIFY2(english.status != chinese.status, c.name);
            QVERIFY2((english.title != chinese.title) == c.translated, qPrintable(QString(c.name) + ": " + english.title));
            set_language("zh-CN", false);
            feedback->update_token_display(10, 100);
            QVERIFY2(shown() == chinese, qPrintable(QString(c.name) + ": " + shown().title + " / " + shown().status));
        }
        set_language("en-US", false);
    }

    void eventsFromAForeignThreadReachTheWindowOnItsThread() {
        QVERIFY(set_language("zh-CN", false));  // the Chinese window's notices
        Fixture f;
        Fixture::publish_from_thread(EventType::IM_SERVICE_STARTED, {{"platform", "飞书"}});
        QVERIFY(!f.w->feedback()->toast());  // nothing touched the window from the other thread
        QTRY_VERIFY(f.w->feedback()->toast());
        QCOMPARE(f.w->feedback()->toast()->message(), QStringLiteral("✓ 飞书 服务已启动"));

        // A start failure of another platform shows the error and leaves the settings alone.
        Fixture::publish_from_thread(EventType::IM_SERVICE_START_FAILED, {{"platform", "钉钉"}, {"error", "bad key"}});
        QTRY_VERIFY(f.w->feedback()->errorVisible());
        QCOMPARE(f.w->feedback()->errorMessage(), QStringLiteral("✗ 钉钉 启动失败: bad key"));
        QVERIFY(f.log->calls.isEmpty());

        // A WeChat session expiry marks the settings and opens the re-login dialog.
        Fixture::publish_from_thread(EventType::IM_SERVICE_START_FAILED,
                                     {{"platform", "微信"}, {"platform_id", "bot1"}, {"error", "微信会话已过期，请重新登录"},
                                      {"event_type", "session_expired"}, {"requires_relogin", true}});
        QTRY_COMPARE(f.log->calls, (QStringList{"expired:1", "wechat_login:1"}));
        f.log->calls.clear();
        Fixture::publish_from_thread(EventType::IM_SERVICE_START_FAILED,
                                     {{"platform", "微信"}, {"event_type", "session_expired"}, {"requires_relogin", false}});
        QTRY_COMPARE(f.log->calls, (QStringList{"expired:1"}));

        // A 401: signed out everywhere, then the sign-in dialog.
        f.log->calls.clear();
        Fixture::publish_from_thread(EventType::AUTH_REQUIRED, nullptr);
        QTRY_COMPARE(f.log->calls, (QStringList{"clear_token", "user_area:0:", "login_dialog"}));
        QVERIFY(set_language("en-US", false));
    }

    void eventsAfterTheWindowIsGoneAreDropped() {
        auto f = std::make_unique<Fixture>();
        f.reset();
        utils::publish(EventType::IM_SERVICE_STARTED, {{"platform", "飞书"}});
        QCoreApplication::processEvents();
    }

    void signInGlue() {
        Fixture f;
        auto& e = f.parts->events();
        e._on_login_success();
        QCOMPARE(f.log->calls, (QStringList{"user_area:1:ann@example.org", "refresh_settings"}));
        QCOMPARE(f.w->feedback()->toast()->message(), QStringLiteral("Signed in"));
        f.log->calls.clear();
        e._on_logout_click();
        QTRY_COMPARE(f.log->calls, (QStringList{"logout"}));
        QTRY_COMPARE(f.w->feedback()->toast()->message(), QStringLiteral("Sign-out failed: server said no"));
    }

    void wechatLoginWithoutGatewaySavesTheTokenOwnerOnly() {
        Fixture f;
        f.parts->events()._on_wechat_login_success("tok-123");
        QCOMPARE(f.env.config().get("im.wechat.token").get<std::string>(), std::string("tok-123"));
        QCOMPARE(f.log->calls, (QStringList{"expired:0"}));
        QCOMPARE(f.w->feedback()->toast()->message(), QStringLiteral("Signed in to WeChat! The channel is restarting..."));
        struct stat st {};
        QCOMPARE(::stat((f.env.root() / "config.json").c_str(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0600u);

        f.parts->events()._on_wechat_login_failed("no qr");
        QCOMPARE(f.w->feedback()->errorMessage(), QStringLiteral("WeChat sign-in failed: no qr"));
    }

    void wechatLoginRestartsTheRunningChannelOffTheGuiThread() {
        Fixture f(true);
        f.env.config().set("im.wechat.enabled", true);
        QSignalSpy done(&f.parts->events(), &WindowEvents::restartFinished);
        f.parts->events()._on_wechat_login_success("tok-456");
        QVERIFY(done.wait(5000));
        QCOMPARE(f.gateway->on_gui_thread, (std::vector<bool>{false, false}));
        QCOMPARE(f.gateway->enabled_seen, (std::vector<bool>{false, true}));
        QCOMPARE(f.env.config().get("im.wechat.enabled").get<bool>(), true);
    }

    void closeRequestAndExit() {
        Fixture f;
        QWindow window;
        f.parts->attachWindow(&window);
        window.show();
        QCloseEvent close;
        QVERIFY(f.parts->events().eventFilter(&window, &close));
        QVERIFY(!close.isAccepted());
        QVERIFY(f.parts->events().exiting());
        QTRY_VERIFY(!window.isVisible());
        QTRY_COMPARE(f.exits, 0);
        // A second request does not start a second exit.
        f.exits = -1;
        f.parts->events().exit_app();
        QTest::qWait(50);
        QCOMPARE(f.exits, -1);
    }

    // SIGTERM (logout, a service manager) runs the same exit as the close button: the channels stop
    // taking messages first, and the gateway is stopped, bounded, before the process ends.
    void sigtermRunsTheExitSequence() {
        Fixture f(/*with_gateway=*/true);
        QWindow window;
        f.parts->attachWindow(&window);
        window.show();
        QVERIFY(::raise(SIGTERM) == 0);
        QTRY_VERIFY(f.parts->events().exiting());
        QTRY_VERIFY(!window.isVisible());
        QTRY_COMPARE(f.exits, 0);
        QCOMPARE(f.gateway->steps, (std::vector<std::string>{"stop_receiving", "shutdown"}));
        QCOMPARE(f.gateway->shutdown_bound, std::chrono::milliseconds(3000));
    }

    // ---- workspace drawer ----------------------------------------------------------------------------------

    void treeOpensAndClosesInPlaceAndSelectionFollows() {
        test::TestEnvironment env;
        const fs::path root = env.root() / "ws";
        touch(root / "A" / "a1.txt");
        touch(root / "A" / "a2.txt");
        touch(root / "B" / "b1.txt");
        touch(root / "B" / "sub" / "deep.txt");
        fs::create_directories(root / "Empty");
        touch(root / "z.txt");
        touch(root / ".secret");
        FileBrowserDrawer d(root);
        QAbstractItemModelTester tester(&d);
        d.refresh();
        auto names = [&]() {
            QStringList out;
            for (const auto& r : d.flat_items()) out << QString::fromStdString(r.path.filename().string());
            return out;
        };
        QCOMPARE(names(), (QStringList{"A", "B", "Empty", "z.txt"}));
        d.selectIndex(3);
        d.toggleExpand(1);  // B
        QCOMPARE(names(), (QStringList{"A", "B", "sub", "b1.txt", "Empty", "z.txt"}));
        QCOMPARE(d.selectedIndex(), 5);
        d.toggleExpand(0);  // A, above B
        QCOMPARE(names(), (QStringList{"A", "a1.txt", "a2.txt", "B", "sub", "b1.txt", "Empty", "z.txt"}));
        QCOMPARE(d.selectedIndex(), 7);
        // Ancestor positions as they were when the row was made (B was at 1 then).
        QCOMPARE(d.flat_items()[4].parent_indices, (std::vector<int>{1}));
        d.toggleExpand(4);  // sub
        QCOMPARE(d.flat_items()[5].level, 2);
        QCOMPARE(d.flat_items()[5].parent_indices, (std::vector<int>{1, 4}));
        d.selectIndex(5);   // deep.txt
        d.toggleExpand(3);  // close B: its rows go, the selection moves to B
        QCOMPARE(names(), (QStringList{"A", "a1.txt", "a2.txt", "B", "Empty", "z.txt"}));
        QCOMPARE(d.selectedIndex(), 3);
        d.tap(4);           // the empty folder shows an arrow but opens nothing
        QCOMPARE(d.rowCount(), 6);
        QCOMPARE(d.selectedIndex(), 4);
        // A double click is a tap then a double tap: the folder opens once and stays open.
        d.tap(3);
        d.doubleTap(3);
        QCOMPARE(names(), (QStringList{"A", "a1.txt", "a2.txt", "B", "sub", "b1.txt", "Empty", "z.txt"}));

        FileBrowserDrawer missing(root / "absent");
        missing.refresh();
        QCOMPARE(missing.rowCount(), 0);
    }

    // What a run wrote shows on the next sync, the open folders and the selection kept; a sync with
    // nothing changed on disk leaves the rows alone.
    void syncShowsNewFilesAndKeepsTheTreeAsItWas() {
        test::TestEnvironment env;
        const fs::path root = env.root() / "ws";
        touch(root / "A" / "a1.txt");
        touch(root / "B" / "b1.txt");
        touch(root / "z.txt");
        FileBrowserDrawer d(root);
        QAbstractItemModelTester tester(&d);
        d.refresh();
        d.toggleExpand(1);  // B
        d.selectIndex(3);   // z.txt
        QSignalSpy resets(&d, &QAbstractItemModel::modelReset);
        d.sync();
        QCOMPARE(resets.count(), 0);

        touch(root / "report.md");
        touch(root / "B" / "b0.txt");
        touch(root / "new_dir" / "inside.txt");
        d.sync();
        QStringList names;
        for (const auto& r : d.flat_items()) names << QString::fromStdString(r.path.filename().string());
        QCOMPARE(names, (QStringList{"A", "B", "b0.txt", "b1.txt", "new_dir", "report.md", "z.txt"}));
        QVERIFY(d.flat_items()[1].is_expanded);
        QCOMPARE(d.flat_items()[3].parent_indices, (std::vector<int>{1}));
        QCOMPARE(d.selectedIndex(), 6);  // still z.txt
        QCOMPARE(resets.count(), 1);

        fs::remove_all(root / "B");
        d.sync();
        QCOMPARE(d.rowCount(), 4);

        // While search results are shown the tree is not brought back.
        d.setSearchText(QStringLiteral("report"));
        touch(root / "later.txt");
        const int before = resets.count();
        d.sync();
        QCOMPARE(resets.count(), before);
    }

    // The window's wiring: a file written while a reply runs is in the drawer when the reply ends.
    void aReplysNewFileShowsInTheDrawerWhenItEnds() {
        test::TestEnvironment env;
        auto agent = std::make_shared<test::ScriptedAgent>();
        agent->script = test::Scripts().direct("Wrote report.md", 10);
        WindowServices services;
        WindowPartsOptions options;
        options.workspace = env.root() / "workspace";
        touch(options.workspace / "old.txt");
        install_window_parts(services, options);
        auto w = env.window(agent, std::move(services));
        FileBrowserDrawer* files = WindowParts::of(*w)->files();
        files->refresh();
        QCOMPARE(files->rowCount(), 1);
        w->setInputText(QStringLiteral("write a report"));
        w->send();
        touch(options.workspace / "report.md");  // written by the run
        QTRY_VERIFY(!w->is_processing);
        QCOMPARE(files->rowCount(), 2);
        QCOMPARE(QString::fromStdString(files->flat_items()[0].path.filename().string()), QStringLiteral("old.txt"));
        QCOMPARE(QString::fromStdString(files->flat_items()[1].path.filename().string()), QStringLiteral("report.md"));
    }

    void searchShowsTheLastQueryOnlyAndEmptyingBringsTheTreeBack() {
        test::TestEnvironment env;
        const fs::path root = env.root() / "ws";
        for (int i = 0; i < 50; ++i) touch(root / "data" / ("match_" + std::to_string(i) + ".csv"));
        touch(root / ".hidden" / "found_me.txt");
        FileBrowserDrawer d(root);
        d.refresh();
        QSignalSpy finished(&d, &FileBrowserDrawer::searchFinished);
        d.setSearchText(QStringLiteral("m"));
        d.setSearchText(QStringLiteral("ma"));
        d.setSearchText(QStringLiteral(" MATCH "));
        QVERIFY(d.searching());
        QVERIFY(finished.wait(5000));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toString(), QStringLiteral("match"));
        QCOMPARE(d.rowCount(), 20);
        QVERIFY(!d.searching());

        d.setSearchText(QStringLiteral("found"));
        QVERIFY(finished.wait(5000));
        QCOMPARE(d.rowCount(), 1);

        // A search that started before the box was emptied does not overwrite the tree.
        d.setSearchText(QStringLiteral("match_1"));
        QTest::qWait(FileBrowserDrawer::kSearchDelayMs + 5);
        d.setSearchText(QString());
        QCOMPARE(d.rowCount(), 1);  // the tree: "data"
        finished.wait(2000);
        QCoreApplication::processEvents();
        QCOMPARE(d.rowCount(), 1);
        QCOMPARE(QString::fromStdString(d.flat_items()[0].path.filename().string()), QStringLiteral("data"));
        QCOMPARE(d.search_index().keyword_count(), std::size_t{0});
    }

    void deleteStaysInsideTheWorkspaceAndRemovesLinksNotTargets() {
        test::TestEnvironment env;
        const fs::path root = env.root() / "ws";
        const fs::path outside = env.root() / "outside";
        touch(root / "folder" / "inner.txt");
        touch(outside / "keep.txt");
        fs::create_directory_symlink(outside, root / "link_out");
        FileBrowserDrawer d(root);
        d.refresh();
        QVERIFY(d.deleteFile(QString::fromStdString((root / "link_out").string())));
        QVERIFY(!fs::exists(fs::symlink_status(root / "link_out")));
        QVERIFY(fs::exists(outside / "keep.txt"));
        // Paths outside the workspace, the workspace itself, or escaping through "..": refused.
        for (const fs::path& p : {outside / "keep.txt", root, root / ".." / "outside" / "keep.txt",
                                  root / "link_missing" / "x"}) {
            QVERIFY2(!d.deleteFile(QString::fromStdString(p.string())), p.c_str());
        }
        QVERIFY(fs::exists(outside / "keep.txt"));
        QVERIFY(d.deleteFile(QString::fromStdString((root / "folder").string())));
        QVERIFY(!fs::exists(root / "folder"));
        QCOMPARE(d.rowCount(), 0);
        QCOMPARE(d.deleteContent(QStringLiteral("/x/report.pdf")), QStringLiteral("Delete \"report.pdf\"? This cannot be undone."));
    }

    void copyAndRevealUseTheClipboardAndFileManagersByArgv() {
        test::TestEnvironment env;
        const fs::path root = env.root() / "ws";
        touch(root / "a b;rm -rf x.txt");
        FileBrowserDrawer d(root);
        const QString path = QString::fromStdString((root / "a b;rm -rf x.txt").string());
        d.copyPath(path);
        QCOMPARE(QGuiApplication::clipboard()->text(), path);

        // Fake file managers on PATH: the first two fail, the third records its argv.
        const fs::path bin = env.root() / "bin";
        fs::create_directories(bin);
        const fs::path record = env.root() / "argv.txt";
        auto script = [&](const char* name, const std::string& body) {
            std::ofstream(bin / name) << "#!/bin/sh\n" << body << "\n";
            fs::permissions(bin / name, fs::perms::owner_all);
        };
        script("nautilus", "exit 1");
        script("nemo", "exit 3");
        script("dolphin", "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record.string() + "'; done; exit 0");
        const QByteArray old_path = qgetenv("PATH");
        qputenv("PATH", QByteArray::fromStdString(bin.string()));
        QSignalSpy revealed(&d, &FileBrowserDrawer::revealFinished);
        d.openInExplorer(path);
        QVERIFY(revealed.wait(10000));
        qputenv("PATH", old_path);
        QVERIFY(revealed.at(0).at(0).toBool());
        std::ifstream in(record);
        std::string line1, line2;
        std::getline(in, line1);
        std::getline(in, line2);
        QCOMPARE(QString::fromStdString(line1), QStringLiteral("--select"));
        QCOMPARE(QString::fromStdString(line2), path);
        QVERIFY(fs::exists(root / "a b;rm -rf x.txt"));
    }
};

TOVALIN_GUI_TEST_MAIN(WindowEventsTest)
#include "window_events_qtest.moc"
