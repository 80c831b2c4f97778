// The settings dialog's IM page over a real configuration file, with a fake gateway manager behind the
// window's IM seam that records, at each refresh, what the file on disk said and on which thread it
// ran: the switch order, the gateway card's refresh button, the WeChat login states, the QR login's
// success (and its stop after a refused save), and the token check against the fake bot server.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <QThread>
#include <QtTest/QtTest>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gui/i18n/i18n.h"
#include "gui/modules/blocking_worker.h"
#include "gui/modules/dialog_page.h"
#include "gui/modules/im_services.h"
#include "gui/modules/qt_json.h"
#include "gui/modules/settings_panel.h"
#include "support/account_env.h"
#include "support/fake_weixin_server.h"
#include "support/gui_test_main.h"
#include "support/run_async.h"
#include "utils/resources.h"
#include "utils/text.h"
#include "weixin_sdk/exceptions.h"

using namespace tovalin;
using namespace tovalin::gui;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// What the refreshes saw, in order, shared with the panel's log.
struct Recorder {
    std::mutex mutex;
    // Borrowed from the Harness, which points it at its own log. refresh() uses it unchecked, so
    // it must be set before the first refresh.
    QStringList* log = nullptr;
    // Read afresh at each refresh, so a line tells what a save had put on disk by that moment, not
    // what the configuration holds in memory.
    fs::path file;
    // One entry per recorded refresh, in order: true when it ran on the thread that owns qApp.
    std::vector<bool> on_gui_thread;

    // Appends one line such as "refresh:feishu=true", built from im.feishu.enabled in the file.
    // Because it shares the log with the panel's messages, its place there proves whether the save
    // came before the refresh. Content that does not parse ends the call with an exception, and
    // then nothing is recorded.
    void refresh(const char* what) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        const auto disk = utils::json_parse_or_throw(text.str());
        // disk is const, so operator[] cannot add a missing key: im.<what>.enabled has to be in
        // the file already.
        std::string line = std::string("refresh:") + what + "=" + disk["im"][what]["enabled"].dump();
        // Taken only after the reading and parsing, so it covers just the two appends.
        std::lock_guard lock(mutex);
        on_gui_thread.push_back(QThread::currentThread() == qApp->thread());
        *log << qstr(line);
    }
};

// A gateway whose answers are plain fields that a test sets before it acts on the panel. It starts
// out running and without an error; only a channel refresh does anything, which is to wait if
// asked to and then record.
class FakeGateway : public GatewayManager {
public:
    bool is_running() const override { return running; }
    std::optional<std::string> get_startup_error() const override { return error; }
    std::set<std::string> unreachable_platforms() const override { return unreachable; }
    std::optional<std::string> owed_notices_problem() const override { return notices_problem; }
    void refresh_channels_sync() override {
        // A default-made future is not valid and must not be waited on, so without a hold the
        // refresh goes straight through. Once the promise is fulfilled the future stays ready, and
        // later refreshes no longer wait either.
        if (hold.valid()) hold.wait();
        recorder->refresh(platform);
    }
    bool running = true;
    std::optional<std::string> error;
    std::set<std::string> unreachable;
    std::optional<std::string> notices_problem;
    const char* platform = "feishu";  // whose flag the refresh records
    Recorder* recorder = nullptr;
    // Set from a test's promise to keep a refresh hanging until the test releases it. It is shared
    // because several refreshes may wait on the same one.
    std::shared_future<void> hold{};
};

// Builds a settings panel on its IM page over a configuration of its own and turns everything
// observable into lines of one log: error and toast texts, "saved", "content" for a rebuilt page,
// the QR dialog's opening and the gateway's refreshes. Tests compare that log as a whole, so a
// missing, extra or misplaced step shows.
struct Harness {
    // Without a manager, gateway stays null and the seam hands the panel a null pointer, which is
    // how the tests show a window that has no gateway.
    explicit Harness(bool with_manager = true) {
        page.set_size(1000, 700);
        // The language is read from and written to the test's own configuration.
        I18n::ConfigAccess access{
            [this]() -> std::optional<std::string> { return env.config().app().language; },
            [this](const std::string& code) { env.config().set("app.language", code, true); },
        };
        i18n = std::make_unique<I18n>(utils::resources_dir() / "locales", access, out);
        // The page is read in the Chinese window, whose texts these are (the token check's too).
        i18n->set_language("zh-CN", false);
        // The process-wide language is separate from the i18n object above. The token check is a
        // static function that gets no I18n, so it depends on this one.
        set_language("zh-CN", false);
        recorder.log = &log;
        recorder.file = env.user_file();
        if (with_manager) {
            gateway = std::make_shared<FakeGateway>();
            gateway->recorder = &recorder;
        }
        // The closure keeps its own shared pointer, so the seam does not reach back into the
        // Harness for the gateway.
        auto gw = gateway;
        im_services().get_gateway_manager = [gw]() -> std::shared_ptr<GatewayManager> { return gw; };
        SettingsEnvironment environment{&env.config(), i18n.get(), {}};
        // The channel restart takes a pause; at zero the tests need not sit through it.
        environment.wechat_restart_pause = std::chrono::milliseconds(0);
        // No dialog opens. The opening is logged and the two callbacks are kept, so that a test
        // ends the login itself by calling success("new-token") or failed("...").
        environment.show_wechat_login = [this](bool relogin, auto on_success, auto on_failed) {
            log << QStringLiteral("qr_dialog:relogin=%1").arg(relogin);
            success = on_success;
            failed = on_failed;
        };
        panel = std::make_unique<SettingsPanel>(
            &page, [this](const QString& m) { log << "error:" + m; },
            [this](const QString& m, const QString&, int) { log << "toast:" + m; }, [this]() { log << "saved"; },
            nullptr, nullptr, std::function<void()>{}, std::function<void()>{}, environment);
        // The page's rebuild is logged through the signal, in the same list as the callbacks, so
        // that "saved" before "content" can be checked as an order.
        QObject::connect(panel.get(), &SettingsPanel::contentChanged, [this]() { log << "content"; });
        panel->show("im");
        // Whatever opening the page logged is dropped, so that each test starts from an empty log.
        log.clear();
    }
    // The IM seam and the language belong to the process, not to this object: left as they are,
    // the next test would meet this one's gateway and Chinese texts.
    ~Harness() {
        im_services() = IMServices{};
        set_language("en-US", false);
    }

    // Shows the page as last built. After changing the gateway's fields or the configuration
    // directly, a test calls _refresh_content() before reading it.
    QVariantMap im() const { return panel->imPage(); }
    // Cards are picked by position: 0 is WeChat and 1 is Feishu.
    QVariantMap platform(int i) const { return im()["platforms"].toList()[i].toMap(); }
    // Position 0 is the card's switch, so field(1, 1) is Feishu's App ID and field(1, 2) its App
    // Secret.
    QVariantMap field(int platform_index, int i) const { return platform(platform_index)["fields"].toList()[i].toMap(); }
    // Follows a dotted path such as "im.feishu.enabled" through the file itself, so a value
    // changed only in memory does not pass for a saved one.
    ordered_json on_disk(const std::string& path) const {
        std::ifstream in(env.user_file());
        std::stringstream text;
        text << in.rdbuf();
        return SettingsPanel::_get_nested_value(utils::json_parse_or_throw(text.str()), path);
    }
    // The toast expected after a save, made from the same locale entry as the panel's, so the
    // tests do not repeat its wording.
    std::string saved_toast(const std::string& key) {
        return "toast:" + i18n->get("settings_panel.messages.saved", std::nullopt, {{"key_path", key}});
    }
    // Every later save fails: the file's place is taken by a folder.
    void break_saves() {
        // The file has to go first: a folder cannot be created where a regular file stands.
        fs::remove(env.user_file());
        // The inner folder keeps the outer one from being empty, so neither a rename onto it nor a
        // plain remove clears the place.
        fs::create_directories(env.user_file() / "taken");
    }

    // Members are destroyed in reverse order. With env, page and i18n declared before the panel,
    // the panel goes first and its pointers to them stay valid until then.
    test::AccountEnv env;
    DialogPage page{nullptr};
    // Takes what I18n writes; no test reads it.
    std::ostringstream out;
    std::unique_ptr<I18n> i18n;
    Recorder recorder;
    // Null when the Harness was made without a manager, so tests that cover both cases check it
    // before use.
    std::shared_ptr<FakeGateway> gateway;
    std::unique_ptr<SettingsPanel> panel;
    // Empty until _on_wechat_login_click() has run: a std::function called while empty throws, so
    // the click must come first.
    std::function<void(const std::string&)> success;
    std::function<void(const std::string&)> failed;
    QStringList log;
};

}  // namespace

// Each slot is a separate test with its own Harness or, for the token check, none. QCOMPARE on the
// log means the panel must be done when the call returns; QTRY_COMPARE runs the event loop until a
// worker's result has come back.
class SettingsImTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QtTest runs this after each test. It matters for the token checks, which switch to Chinese
    // without a Harness whose destructor would switch back.
    void cleanup() { QVERIFY(set_language("en-US", false)); }

    void switchSavesThenRefreshesOffTheGuiThreadThenRebuilds() {
        Harness h;
        std::promise<void> release;
        // Set before the switch is touched; otherwise the refresh could run through before the log
        // is compared.
        h.gateway->hold = release.get_future().share();
        h.panel->_on_im_enabled_toggle("im.feishu.enabled", "feishu", true);
        // The GUI thread is free while the refresh waits; the page is rebuilt only after it.
        QCOMPARE(h.log, (QStringList{qstr(h.saved_toast("im.feishu.enabled")), "saved"}));
        // The new flag is on disk while the refresh is still held, so the refresh cannot read the
        // old value.
        QCOMPARE(h.on_disk("im.feishu.enabled"), ordered_json(true));
        release.set_value();
        QTRY_COMPARE(h.log, (QStringList{qstr(h.saved_toast("im.feishu.enabled")), "saved", "refresh:feishu=true", "content"}));
        // One refresh, not on the GUI thread.
        QCOMPARE(h.recorder.on_gui_thread, std::vector<bool>{false});
        QVERIFY(h.platform(1)["enabled"].toBool());

        // Off again: the stop is asked for after the save.
        h.log.clear();
        // The hold is already released, so this refresh runs without waiting.
        h.panel->_on_im_enabled_toggle("im.feishu.enabled", "feishu", false);
        QTRY_COMPARE(h.log, (QStringList{qstr(h.saved_toast("im.feishu.enabled")), "saved", "refresh:feishu=false", "content"}));
    }

    // No manager and a stopped manager lead to the same result: there is nothing to refresh, so
    // the page is rebuilt before the call returns.
    void switchWithoutARunningGatewaySavesAndRebuildsOnly() {
        for (bool with_manager : {false, true}) {
            Harness h(with_manager);
            if (h.gateway) h.gateway->running = false;
            h.panel->_on_im_enabled_toggle("im.dingtalk.enabled", "dingtalk", true);
            QCOMPARE(h.log, (QStringList{qstr(h.saved_toast("im.dingtalk.enabled")), "saved", "content"}));
            QCOMPARE(h.on_disk("im.dingtalk.enabled"), ordered_json(true));
            // No worker was started, which is also why the log above can be compared at once.
            QCOMPARE(h.panel->pending_im_work(), 0);
        }
    }

    void failedSaveStillAsksForTheRefresh() {
        Harness h;
        h.break_saves();
        h.panel->_on_im_enabled_toggle("im.feishu.enabled", "feishu", true);
        // The failed save gives an error and no "saved". This is read before the event loop runs,
        // so the rebuild has not been logged yet.
        QVERIFY2(h.log.size() == 1 && h.log[0].startsWith("error:"), qPrintable(h.log.join("|")));
        // The refresh then reads the unchanged configuration; the recorder cannot read a folder.
        QTRY_COMPARE(h.panel->pending_im_work(), 0);
        // The page is rebuilt although the refresh itself threw.
        QTRY_VERIFY(h.log.contains("content"));
        // Memory agrees with the refused save: the flag did not stay on there.
        QVERIFY(!h.env.config().get("im.feishu.enabled").get<bool>());
    }

    void refreshButtonCases() {
        struct Case {
            const char* name;
            bool manager;
            bool running;
            std::optional<std::string> error;
            // Channels switched on before the click, in this order. The row with Feishu first
            // still expects WeChat first in the toast, so the text does not follow the order of
            // switching on.
            std::vector<const char*> enabled;
            QStringList expected;
        };
        // A start-up error wins over a running gateway, and with no manager the page is not even
        // rebuilt. No row holds a "refresh:" line: the button reports the state and does not
        // refresh the channels.
        const Case cases[] = {
            {"no manager", false, false, std::nullopt, {}, {"toast:Gateway 尚未初始化"}},
            {"start-up error while running", true, true, "bind: Address already in use", {},
             {"error:Gateway 启动失败: bind: Address already in use", "content"}},
            {"running with WeChat and Feishu", true, true, std::nullopt, {"feishu", "wechat"},
             {"toast:Gateway 运行中，已启用渠道: 微信, 飞书", "content"}},
            {"running with none", true, true, std::nullopt, {}, {"toast:Gateway 运行中，暂无启用的渠道", "content"}},
            {"stopped", true, false, std::nullopt, {"dingtalk"}, {"toast:Gateway 未运行", "content"}},
        };
        for (const auto& c : cases) {
            Harness h(c.manager);
            // Set in the configuration and not through the page's switch, which would add its own
            // lines to the log.
            for (const char* p : c.enabled) h.env.config().set(std::string("im.") + p + ".enabled", true, true);
            if (h.gateway) {
                h.gateway->running = c.running;
                h.gateway->error = c.error;
            }
            h.panel->_refresh_gateway_status();
            QVERIFY2(h.log == c.expected, qPrintable(QString(c.name) + ": " + h.log.join(" | ")));
        }
    }

    void startupErrorIsShownOnEveryBuild() {
        Harness h;
        // An absent key also reads as an empty string here, so this checks that no error is shown,
        // not that the key exists.
        QCOMPARE(h.im()["gateway"].toMap()["error"].toString(), QString());
        // running stays true, so the failed state expected below comes from the error alone.
        h.gateway->error = "port taken";
        h.panel->_refresh_content();
        QCOMPARE(h.im()["gateway"].toMap()["error"].toString(), QStringLiteral("port taken"));
        // Enabled but not started: the card says it failed, not that it runs.
        QCOMPARE(h.im()["gateway"].toMap()["statusText"].toString(), QStringLiteral("启动失败 - IM 接入未运行"));
        QCOMPARE(h.im()["gateway"].toMap()["statusIcon"].toString(), QStringLiteral("error"));
        h.gateway->error = "bind: Address already in use [system:98 at /usr/include/boost/asio/detail/impl/socket_ops.ipp:400:5 in function 'bind'] (127.0.0.1:8765)";
        h.panel->_refresh_content();
        QCOMPARE(h.im()["gateway"].toMap()["error"].toString(), QStringLiteral("bind: Address already in use (127.0.0.1:8765)"));
        // With the error gone the same running gateway shows as running again.
        h.gateway->error.reset();
        h.panel->_refresh_content();
        QCOMPARE(h.im()["gateway"].toMap()["statusText"].toString(), QStringLiteral("运行中 - IM 接入已启用"));
    }

    void cardsLabelsAndEnabling() {
        Harness h;
        QCOMPARE(h.platform(0)["title"].toString(), QStringLiteral("微信 (WeChat)"));
        QStringList labels;
        // The five fields of Feishu's card in order; a star marks those that must be filled in.
        for (int i = 0; i < 5; ++i) labels << h.field(1, i)["label"].toString();
        QCOMPARE(labels, (QStringList{"启用", "App ID *", "App Secret *", "加密密钥 (可选)", "验证令牌 (可选)"}));
        QCOMPARE(h.field(0, 1)["label"].toString(), QStringLiteral("Token *"));
        QCOMPARE(h.field(2, 3)["label"].toString(), QStringLiteral("Webhook URL (可选)"));
        // WeChat's token and Feishu's App Secret are masked, while the App ID is shown as typed.
        QVERIFY(h.field(0, 1)["masked"].toBool());
        QVERIFY(!h.field(1, 1)["masked"].toBool());
        QVERIFY(h.field(1, 2)["masked"].toBool());

        // Gateway off: the card says so and the WeChat buttons still follow the WeChat flag alone.
        h.env.config().set("gateway.enabled", false, true);
        // WeChat on with the gateway off: the two flags differ, so the checks below tell which one
        // the login buttons follow.
        h.env.config().set("im.wechat.enabled", true, true);
        h.panel->_refresh_content();
        QCOMPARE(h.im()["gateway"].toMap()["statusText"].toString(), QStringLiteral("已停用 - IM 接入未启用"));
        QVERIFY(!h.im()["gateway"].toMap()["enabled"].toBool());
        QVERIFY(h.im()["wechat"].toMap()["buttonsEnabled"].toBool());
        QCOMPARE(h.im()["wechat"].toMap()["hint"].toString(), QString());
        // The reverse case: the buttons go and the hint to enable WeChat appears.
        h.env.config().set("im.wechat.enabled", false, true);
        h.panel->_refresh_content();
        QVERIFY(!h.im()["wechat"].toMap()["buttonsEnabled"].toBool());
        QCOMPARE(h.im()["wechat"].toMap()["hint"].toString(), QStringLiteral("请先启用微信"));

        // A field left unchanged is saved again and the page rebuilt.
        h.log.clear();
        h.panel->saveImField("im.feishu.app_id", "cli_1");
        h.panel->saveImField("im.feishu.app_id", "cli_1");
        // count() matches whole entries, so the toasts, which merely mention saving, are not
        // counted.
        QCOMPARE(h.log.count("saved"), 2);
        QCOMPARE(h.on_disk("im.feishu.app_id"), ordered_json("cli_1"));
        // The new text is there without _refresh_content(), since saveImField() rebuilds the page
        // itself.
        QCOMPARE(h.field(1, 1)["text"].toString(), QStringLiteral("cli_1"));
    }

    void emptyAllowListWarnsOnItsCard() {
        Harness h;
        std::vector<std::pair<std::string, config::ConfigManager*>> asked;
        im_services().sender_allow_list_empty = [&asked](const std::string& platform, config::ConfigManager* config) {
            asked.emplace_back(platform, config);
            return platform != "feishu";
        };
        for (const char* key : {"wechat", "feishu", "dingtalk", "wecom"})
            h.env.config().set(std::string("im.") + key + ".enabled", true, true);
        h.panel->_refresh_content();
        QCOMPARE(h.platform(1)["allowListWarning"].toString(), QString());
        const QString warning = h.platform(0)["allowListWarning"].toString();
        QVERIFY2(warning.contains("im.wechat.allowed_senders"), qPrintable(warning));
        QVERIFY(!h.platform(2)["allowListWarning"].toString().isEmpty());
        // One question for each of the four enabled platforms. The cards were read several times
        // above without adding any, so the question is asked when the page is built, not when it
        // is read.
        QCOMPARE(asked.size(), 4u);
        QCOMPARE(asked[0].second, &h.env.config());  // the dialog's own configuration

        // A platform switched off takes no message: its card says nothing of its allow-list, and says
        // it again once the platform is on.
        h.panel->_on_im_enabled_toggle(QStringLiteral("im.wechat.enabled"), QStringLiteral("wechat"), false);
        // The gateway is running, so the rebuild comes only after a worker's refresh and has to be
        // waited for.
        QTRY_COMPARE(h.platform(0)["allowListWarning"].toString(), QString());
        QVERIFY(!h.platform(2)["allowListWarning"].toString().isEmpty());
        h.panel->_on_im_enabled_toggle(QStringLiteral("im.wechat.enabled"), QStringLiteral("wechat"), true);
        QTRY_COMPARE(h.platform(0)["allowListWarning"].toString(), warning);
    }

    // A platform that did not take a notice owed to one of its senders says so on its card, until it does.
    void anUnreachablePlatformSaysSoOnItsCard() {
        Harness h;
        h.gateway->unreachable = {"wechat"};
        h.panel->_refresh_content();
        const QString line = h.platform(0)["unreachable"].toString();
        QVERIFY2(line.contains(QStringLiteral("无法连通")), qPrintable(line));
        // The other three cards stay silent: the notice belongs to the platform named and not to
        // the page.
        for (int i = 1; i < 4; ++i) QCOMPARE(h.platform(i)["unreachable"].toString(), QString());
        h.gateway->unreachable.clear();
        h.panel->_refresh_content();
        QCOMPARE(h.platform(0)["unreachable"].toString(), QString());
    }

    // Notices owed that cannot be kept on disk (a folder where their file goes) are said on the page,
    // with what stands in the way, until they can.
    void aNoticesFileThatCannotBeKeptIsSaidOnThePage() {
        Harness h;
        QCOMPARE(h.im()["noticesProblem"].toString(), QString());
        // The page has to show both its own Chinese sentence and the cause from this text; the two
        // checks below look for one each.
        h.gateway->notices_problem = "/home/u/.tovalin/im_notices_owed.json cannot be read (is a directory)";
        h.panel->_refresh_content();
        const QString line = h.im()["noticesProblem"].toString();
        QVERIFY2(line.contains(QStringLiteral("im_notices_owed.json cannot be read (is a directory)")), qPrintable(line));
        QVERIFY2(line.contains(QStringLiteral("通知")), qPrintable(line));
        h.gateway->notices_problem.reset();
        h.panel->_refresh_content();
        QCOMPARE(h.im()["noticesProblem"].toString(), QString());
    }

    // The token decides first and the expired mark second: with "tok" stored, the mark alone turns
    // "logged_in" into "expired".
    void loginStateTable() {
        struct Case {
            ordered_json token;
            bool expired;
            const char* state;
            const char* text;
            const char* button;
            // What the click passes to the dialog. Only a live login counts as a new login over an
            // old one; an expired session is treated like a first login.
            bool relogin;
        };
        const Case cases[] = {
            {nullptr, false, "not_logged_in", "未登录", "扫码登录", false},
            {"", true, "not_logged_in", "未登录", "扫码登录", false},
            {"tok", false, "logged_in", "已登录", "重新登录", true},
            {"tok", true, "expired", "登录已过期", "扫码登录", false},
        };
        for (const auto& c : cases) {
            Harness h;
            h.env.config().set("im.wechat.token", c.token, true);
            h.env.config().set("im.wechat.enabled", true, true);
            // No _refresh_content() follows: after this call the page already shows the state read
            // next.
            h.panel->set_wechat_session_expired(c.expired);
            const auto wechat = h.im()["wechat"].toMap();
            QCOMPARE(wechat["state"].toString(), QString::fromUtf8(c.state));
            QCOMPARE(wechat["stateText"].toString(), QString::fromUtf8(c.text));
            QCOMPARE(wechat["loginText"].toString(), QString::fromUtf8(c.button));
            h.log.clear();
            h.panel->_on_wechat_login_click();
            // The click only opens the dialog; nothing is saved until its success callback runs.
            QCOMPARE(h.log, QStringList{QStringLiteral("qr_dialog:relogin=%1").arg(c.relogin)});
        }
    }

    void qrSuccessSavesThenRestartsTheChannelThenClearsTheMark() {
        for (bool relogin : {false, true}) {
            Harness h;
            // The gateway records Feishu's flag unless told otherwise, and here it is WeChat's
            // that goes off and on.
            h.gateway->platform = "wechat";
            h.env.config().set("im.wechat.enabled", true, true);
            h.env.config().set("im.wechat.token", "old-token", true);
            h.panel->set_wechat_session_expired(!relogin);  // an expired session counts as a first login
            h.log.clear();
            h.panel->_on_wechat_login_click();
            h.success("new-token");
            const QString done = relogin ? QStringLiteral("toast:微信重新登录成功！") : QStringLiteral("toast:微信登录成功！");
            // The token is saved before the channel stops, so the restarted channel finds it. The
            // two refreshes see the flag off and then on, and the success toast waits for both.
            // The flag's own writes add no "saved" line.
            QTRY_COMPARE(h.log, (QStringList{QStringLiteral("qr_dialog:relogin=%1").arg(relogin),
                                             qstr(h.saved_toast("im.wechat.token")), "saved", "refresh:wechat=false",
                                             "refresh:wechat=true", done, "content"}));
            // Both refreshes of the restart run off the GUI thread.
            QCOMPARE(h.recorder.on_gui_thread, (std::vector<bool>{false, false}));
            QCOMPARE(h.on_disk("im.wechat.token"), ordered_json("new-token"));
            QCOMPARE(h.on_disk("im.wechat.enabled"), ordered_json(true));
            // The mark is cleared along with the success, or the card would go on showing
            // "expired" over a fresh token.
            QVERIFY(!h.panel->wechat_session_expired());
            QCOMPARE(h.im()["wechat"].toMap()["state"].toString(), QStringLiteral("logged_in"));
        }
    }

    // Settings opened again right after a QR login: the old dialog goes while the channel restart's
    // first refresh is still held. Its going does not wait for the refresh (with a join here the test
    // would never get to release it), and the restart still ends with WeChat switched on, on disk.
    void reopeningSettingsDuringTheRestartNeitherWaitsNorLeavesWeChatOff() {
        Harness h;
        h.gateway->platform = "wechat";
        h.env.config().set("im.wechat.enabled", true, true);
        std::promise<void> release;
        // Stops the restart in its first refresh, the moment at which WeChat is switched off on
        // disk.
        h.gateway->hold = release.get_future().share();
        h.panel->_on_wechat_login_click();
        h.success("new-token");
        // Proves that the restart has written its "off", so the panel below is destroyed in the
        // middle of it.
        QTRY_COMPARE(h.on_disk("im.wechat.enabled"), ordered_json(false));
        h.panel.reset();
        // The worker outlives its panel: it was handed over to the retired ones, where it goes on
        // by itself.
        QCOMPARE(retired_workers(), std::size_t(1));
        release.set_value();
        // The lines still arrive because the recorder and the log belong to the Harness and not to
        // the destroyed panel.
        QTRY_VERIFY(h.log.contains("refresh:wechat=true"));
        QCOMPARE(h.log.filter("refresh:"), (QStringList{"refresh:wechat=false", "refresh:wechat=true"}));
        QCOMPARE(h.on_disk("im.wechat.enabled"), ordered_json(true));
        QCOMPARE(h.on_disk("im.wechat.token"), ordered_json("new-token"));
        // Each poll calls retire_worker(nullptr) before it counts, and the wait ends once no
        // worker is left for the tests that follow. The extra parentheses make the comma
        // expression a single macro argument.
        QTRY_VERIFY((retire_worker(nullptr), retired_workers() == 0));
    }

    // However the restart ends after switching the channel off, the flag is written back on.
    void aStoppedOrFailedRestartPutsTheFlagBack() {
        // Runs the test's own code at each refresh, so a stop or a failure can be placed exactly
        // inside it. No Harness or thread is needed.
        struct Gateway : GatewayManager {
            bool is_running() const override { return true; }
            void refresh_channels_sync() override { on_refresh(); }
            std::function<void()> on_refresh;
        };
        struct Case {
            const char* name;
            bool stop_at_first_refresh;
            bool first_refresh_fails;
            bool expect_result;
            // A full restart refreshes twice, once for off and once for on. After a stop or a
            // failure in the first, the second is left out.
            int expect_refreshes;
        };
        const Case cases[] = {
            {"runs through", false, false, true, 2},
            {"stopped during the first refresh", true, false, false, 1},
            {"first refresh fails", false, true, false, 1},
        };
        for (const auto& c : cases) {
            std::vector<bool> writes;
            // Handed to the restart by reference, so that setting it inside the first refresh is
            // seen when that refresh returns.
            std::atomic<bool> stopping{false};
            int refreshes = 0;
            Gateway gateway;
            gateway.on_refresh = [&]() {
                ++refreshes;
                // Only the first refresh stops or fails; the second, if there is one, just counts.
                if (refreshes > 1) return;
                if (c.stop_at_first_refresh) stopping = true;
                if (c.first_refresh_fails) throw std::runtime_error("gateway gone");
            };
            bool result = false;
            bool raised = false;
            try {
                // The callback takes the place of saving the flag: it notes each value and reports
                // success.
                result = restart_wechat_channel(gateway, [&](bool on) { writes.push_back(on); return true; },
                                                std::chrono::milliseconds(0), stopping);
            } catch (const std::runtime_error&) {
                raised = true;
            }
            QVERIFY2(result == c.expect_result, c.name);
            // The gateway's exception reaches the caller after the flag is restored; it is not
            // turned into a plain false.
            QVERIFY2(raised == c.first_refresh_fails, c.name);
            QVERIFY2(refreshes == c.expect_refreshes, c.name);
            // The same two writes in all three cases, off and then on, even where the second
            // refresh never happened.
            QVERIFY2(writes == (std::vector<bool>{false, true}), c.name);
        }
    }

    // With no manager there is no channel to restart, so the token is saved, the success told and
    // the page rebuilt before the callback returns.
    void qrSuccessWithoutRunningGatewayFinishesAtOnce() {
        Harness h(false);
        h.panel->_on_wechat_login_click();
        h.log.clear();
        h.success("tok-1");
        QCOMPARE(h.log, (QStringList{qstr(h.saved_toast("im.wechat.token")), "saved", "toast:微信登录成功！", "content"}));
    }

    void refusedTokenSaveEndsTheQrSuccess() {
        Harness h;
        h.gateway->platform = "wechat";
        h.env.config().set("im.wechat.token", "old-token", true);
        h.panel->set_wechat_session_expired(true);
        h.panel->_on_wechat_login_click();
        // Broken only after the setup, so the token refused is the new one and the old one is
        // already in the configuration.
        h.break_saves();
        h.log.clear();
        h.success("new-token");
        // Time for a restart that should not happen to show itself: its absence cannot be waited
        // for with QTRY.
        QTest::qWait(50);
        QVERIFY2(h.log.size() == 1 && h.log[0].startsWith("error:"), qPrintable(h.log.join(" | ")));
        QCOMPARE(h.panel->pending_im_work(), 0);
        QVERIFY(h.recorder.on_gui_thread.empty());  // no restart
        // The session still counts as expired, since the new token was not stored.
        QVERIFY(h.panel->wechat_session_expired());
        // The refused token is not left in memory either.
        QCOMPARE(h.env.config().get("im.wechat.token"), ordered_json("old-token"));
    }

    void qrFailureAndSimulation() {
        Harness h;
        h.panel->_on_wechat_login_click();
        h.log.clear();
        h.failed("bot interface unreachable");
        QCOMPARE(h.log, QStringList{"error:微信登录失败: bot interface unreachable"});

        std::vector<std::optional<std::string>> asked;
        for (bool found : {true, false}) {
            h.log.clear();
            // Replaced in each round, so that found gives the answer and thereby chooses between
            // the waiting toast and the error.
            im_services().simulate_wechat_session_expired = [&asked, found](std::optional<std::string> id) {
                asked.push_back(id);
                return found;
            };
            h.panel->_simulate_wechat_session_expired();
            QCOMPARE(h.log, QStringList{found ? "toast:已触发微信会话过期模拟，等待自动弹出登录对话框..."
                                              : "error:模拟失败：微信适配器未运行或未找到"});
        }
        // The panel asks without an id both times and leaves the choice of session to the seam.
        QCOMPARE(asked, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
        h.log.clear();
        // An exception from the seam becomes an error message with its text and does not leave the
        // panel.
        im_services().simulate_wechat_session_expired = [](std::optional<std::string>) -> bool {
            throw std::runtime_error("registry locked");
        };
        h.panel->_simulate_wechat_session_expired();
        QCOMPARE(h.log, QStringList{"error:模拟会话过期失败: registry locked"});
    }

    void tokenCheckAgainstTheBotServer() {
        QVERIFY(set_language("zh-CN", false));
        test::FakeWeixinServer server;
        // Takes the place of the client's pause between attempts: it ignores the requested length
        // and waits one millisecond, so the repeated requests below take hardly any time.
        auto no_wait = [](double) -> boost::asio::awaitable<void> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            timer.expires_after(std::chrono::milliseconds(1));
            co_await timer.async_wait(boost::asio::use_awaitable);
        };
        auto check = [&](std::string base_url) {
            // Runs the coroutine to its end and returns its pair: whether the token is valid, and
            // the text to show.
            return test::run_async(SettingsPanel::_verify_wechat_token_async(base_url, "bot-token", no_wait));
        };
        QCOMPARE(check(server.base_url()), (std::pair<bool, std::string>{true, "Token有效"}));
        // The token must have travelled in the request's header; a success text alone would not
        // show that.
        QCOMPARE(server.requests(test::FakeWeixinServer::kGetConfig).back().header("Authorization").value_or(""),
                 std::string("Bearer bot-token"));

        struct Case {
            const char* name;
            std::function<void()> script;
            // Compared below as the whole text, not just as its beginning.
            const char* expected_prefix;
        };
        const Case cases[] = {
            {"-14", [&] { server.reply_session_expired(test::FakeWeixinServer::kGetConfig, 0); }, "Token已过期"},
            {"401", [&] { server.reply_status(test::FakeWeixinServer::kGetConfig, 401, "{}"); }, "Token无效"},
            // Not an auth error in the client, so it is asked again: every answer is a 403.
            {"403", [&] {
                 server.route(test::FakeWeixinServer::kGetConfig,
                              [](const test::WeixinRequest&) { return test::WeixinReply::json({}, 403); });
             }, "Token无效"},
        };
        for (const auto& c : cases) {
            c.script();
            const auto result = check(server.base_url());
            QVERIFY2(!result.first && result.second == c.expected_prefix, qPrintable(QString(c.name) + ": " + qstr(result.second)));
        }
        // A server error is retried with the injected pause and then reported as it is.
        server.route(test::FakeWeixinServer::kGetConfig,
                     [](const test::WeixinRequest&) { return test::WeixinReply::text("overloaded", 500); });
        auto result = check(server.base_url());
        // rfind(..., 0) == 0 tests for a prefix: what follows it is the error's own text, which is
        // not fixed here.
        QVERIFY2(!result.first && result.second.rfind("验证错误: ", 0) == 0, qPrintable(qstr(result.second)));
        // Nobody listening.
        const std::string closed = "http://127.0.0.1:" + std::to_string(test::FakeWeixinServer().port()) + "/";
        // The temporary server lived only until its port had been read, so the address is well
        // formed but nothing answers there.
        result = check(closed);
        QVERIFY2(!result.first && result.second.rfind("验证错误: ", 0) == 0, qPrintable(qstr(result.second)));
    }

    // Goes through the sorting of errors without a server. An expired session and the code -14
    // read as expired, 401 and 403 as invalid; another code, such as 40001, keeps its message
    // after "验证失败: ", and an exception of any other kind comes after "验证错误: ".
    void tokenCheckErrorFamily() {
        QVERIFY(set_language("zh-CN", false));
        struct Case {
            // Throws rather than returns, so the error arrives as it would in the real check,
            // caught by its base class.
            std::function<void()> raise;
            const char* expected;
        };
        const Case cases[] = {
            {[] { throw weixin::WeixinSessionExpiredError("Session expired, please re-login"); }, "Token已过期"},
            {[] { throw weixin::WeixinAuthError("paused", -14); }, "Token已过期"},
            {[] { throw weixin::WeixinAuthError("Authentication failed", 401); }, "Token无效"},
            {[] { throw weixin::WeixinAuthError("forbidden", 403); }, "Token无效"},
            {[] { throw weixin::WeixinAuthError("odd refusal", 40001); }, "验证失败: odd refusal"},
            {[] { throw std::runtime_error("socket closed"); }, "验证错误: socket closed"},
        };
        for (const auto& c : cases) {
            try {
                c.raise();
            } catch (const std::exception& e) {
                // Gets only a std::exception reference, so it has to find the actual type and code
                // by itself.
                const auto result = SettingsPanel::_token_check_failure(e);
                QVERIFY(!result.first);
                QCOMPARE(QString::fromStdString(result.second), QString::fromUtf8(c.expected));
            }
        }
    }
};

// The moc include that follows is needed because the Q_OBJECT class is defined in a .cpp file:
// without it the class's meta-object code would be missing at link time.
TOVALIN_GUI_TEST_MAIN(SettingsImTest)

#include "settings_im_qtest.moc"
