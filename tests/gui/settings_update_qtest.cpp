// The settings dialog's update card over a scripted manager on a real loop thread: every way a manual
// check can end, the dialogs that follow, download then confirm, install, the blocked message and the
// delayed restore of the status text (with a manual timer).
#include <atomic>
#include <deque>
#include <memory>

#include <QtTest/QtTest>

#include "gui/i18n/i18n.h"
#include "gui/modules/auto_update_manager.h"
#include "gui/modules/dialog_page.h"
#include "gui/modules/qt_json.h"
#include "gui/modules/settings_panel.h"
#include "gui/modules/settings_update_section.h"
#include "support/gui_test_main.h"
#include "support/update_env.h"

using namespace tovalin;
using namespace tovalin::gui;
namespace asio = boost::asio;
using test::ScriptedUpdateManager;
using test::UpdateEnv;

namespace {

QString tr_(const char* key, const nlohmann::ordered_json& values = nlohmann::ordered_json::object()) {
    return qstr(t(key, std::nullopt, values));
}

struct Toast {
    QString message, type;
    int duration;
    bool operator==(const Toast&) const = default;
};

// Keeps the section's timers until the test fires them.
struct ManualTimer {
    struct Pending {
        std::chrono::milliseconds delay;
        std::function<void()> fn;
        std::shared_ptr<bool> cancelled;
    };
    std::deque<Pending> pending;
    SettingsUpdateSection::Timer fn() {
        return [this](std::chrono::milliseconds delay, std::function<void()> f) {
            auto cancelled = std::make_shared<bool>(false);
            pending.push_back({delay, std::move(f), cancelled});
            return [cancelled]() { *cancelled = true; };
        };
    }
    // Fires the oldest timer that is still live; its delay, or -1 when none is left.
    long long fire() {
        while (!pending.empty()) {
            auto p = std::move(pending.front());
            pending.pop_front();
            if (*p.cancelled) continue;
            p.fn();
            return p.delay.count();
        }
        return -1;
    }
};

struct Harness {
    QStringList errors;
    std::vector<Toast> toasts;
    int closes = 0;
    ManualTimer timer;
    std::unique_ptr<SettingsUpdateSection> section;

    void make(AutoUpdateManager* manager, bool build = true) {
        SettingsUpdateSection::Hooks hooks;
        hooks.show_error = [this](const QString& m) { errors << m; };
        hooks.show_snackbar = [this](const QString& m, const QString& type, int d) { toasts.push_back({m, type, d}); };
        hooks.close_window = [this]() { ++closes; };
        hooks.timer = timer.fn();
        section = std::make_unique<SettingsUpdateSection>(std::move(hooks));
        section->_init_update_manager(manager);
        if (build) section->_build_update_section();
    }
    // Clicks the check button and waits for the check's end: its outcome, not the button alone, which
    // a status event of the manager (ERROR, DOWNLOADED) frees before the outcome and the manager's
    // error text have arrived.
    void check() {
        section->_handle_update_check();
        QVERIFY(section->busy());
        QTRY_VERIFY(!section->checking() && !section->busy());
    }
};

UpdateInfo offer(const char* version, bool forced = false) {
    UpdateInfo info{version, "0.2.0", "http://127.0.0.1:9/p.tar.gz", "Faster start-up"};
    info.force_update = forced;
    return info;
}

const QString kVersion = QStringLiteral("v0.2.0");

// Lets the manager's loop finish the turn in progress and the one it posted (a completion handler may
// be posted rather than run at once), then delivers whatever they queued for the window's thread: after
// it, nothing the loop was doing can still change the card.
void settle(UpdateEnv& env) {
    env.on_loop([] {});
    env.on_loop([] {});
    QCoreApplication::sendPostedEvents();
}

}  // namespace

class SettingsUpdateTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { set_language("en-US", false); }
    void cleanup() { QVERIFY(!ForcedUpdateDialogGate::held()); }

    void cardStartsWithTheRunningVersion() {
        UpdateEnv env;
        auto& m = env.make_manager<ScriptedUpdateManager>();
        Harness h;
        h.make(&m);
        QCOMPARE(h.section->statusText(), kVersion);
        QCOMPARE(h.section->statusColor(), SettingsUpdateSection::kGrey.toString());
        QVERIFY(h.section->checkEnabled());
        QVERIFY(!h.section->busy());

        // Without the window's manager the card cannot check; it never makes one of its own.
        Harness none;
        none.make(nullptr);
        QCOMPARE(none.section->statusText(), kVersion);
        QVERIFY(!none.section->checkEnabled());
        none.section->_handle_update_check();
        QVERIFY(!none.section->busy());
    }

    // The check's ends without an offer: none, a failure the manager reports, a failure raised.
    void checkWithoutAnOfferEndsAsTheCaseSays() {
        UpdateEnv env;
        auto& m = env.make_manager<ScriptedUpdateManager>();
        Harness h;
        h.make(&m);

        // No update.
        h.check();
        QCOMPARE(h.section->statusText(), kVersion);
        QCOMPARE(h.section->statusColor(), SettingsUpdateSection::kGreen.toString());
        QCOMPARE(h.toasts, (std::vector<Toast>{{tr_("settings_panel.no_update"), "info", 3000}}));
        QCOMPARE(m.checks.load(), 1);

        // The service unreachable: the manager sets ERROR and reports its text; no no-update toast.
        h.toasts.clear();
        m.on_check = [](ScriptedUpdateManager& mm) -> asio::awaitable<std::optional<UpdateInfo>> {
            mm._set_status(UpdateStatus::ERROR);
            mm._notify_error("Network error: connection refused");
            co_return std::nullopt;
        };
        h.check();
        QCOMPARE(h.section->statusText(), tr_("settings_panel.check_failed"));
        QCOMPARE(h.section->statusColor(), SettingsUpdateSection::kRed.toString());
        QCOMPARE(h.toasts, (std::vector<Toast>{{"Network error: connection refused", "error", 5000}}));
        QVERIFY(h.errors.isEmpty());
        QVERIFY(!h.section->restore_pending());

        // A failure raised out of the check: the error dialog, then the version again 3 s later.
        env.on_loop([&] { m._set_status(UpdateStatus::IDLE); });
        h.toasts.clear();
        m.on_check = [](ScriptedUpdateManager&) -> asio::awaitable<std::optional<UpdateInfo>> {
            throw std::runtime_error("boom");
            co_return std::nullopt;
        };
        h.check();
        QCOMPARE(h.section->statusText(), tr_("settings_panel.check_failed"));
        QCOMPARE(h.errors, QStringList{tr_("update.check_failed_detail", {{"error", "boom"}})});
        QVERIFY(h.section->restore_pending());
        QCOMPARE(h.timer.fire(), 3000);
        QCOMPARE(h.section->statusText(), kVersion);
        QCOMPARE(h.section->statusColor(), SettingsUpdateSection::kGrey.toString());
        QVERIFY(!h.section->restore_pending());

        // A new check within those 3 seconds cancels the restore.
        h.check();
        QVERIFY(h.section->restore_pending());
        m.on_check = nullptr;
        h.check();
        QCOMPARE(h.section->statusColor(), SettingsUpdateSection::kGreen.toString());
        QCOMPARE(h.timer.fire(), -1);
        QCOMPARE(h.section->statusColor(), SettingsUpdateSection::kGreen.toString());
        QVERIFY(!m.is_auto_check());
    }

    // Without an update service nothing was checked: the card says so instead of "latest version".
    void checkWithoutAnUpdateServiceSaysSo() {
        UpdateEnv env(nlohmann::ordered_json{{"url", nullptr}});
        auto& m = env.make_manager();
        Harness h;
        h.make(&m);
        h.check();
        QCOMPARE(h.section->statusText(), kVersion);
        QCOMPARE(h.section->statusColor(), SettingsUpdateSection::kGrey.toString());
        QCOMPARE(h.toasts, (std::vector<Toast>{{tr_("update_guard.not_configured"), "info", 3000}}));
        QVERIFY(h.errors.isEmpty());
    }

    // An offer: the update dialog, or after a download by the check the confirmation or the required
    // dialog; a block reason shows the blocked message and no dialog.
    void checkWithAnOfferOpensTheRightDialog() {
        struct Case {
            const char* name;
            bool forced;
            bool downloaded;
            std::optional<std::string> block;
            const char* dialog;
        };
        const Case cases[] = {
            {"offer only", false, false, std::nullopt, "update"},
            {"downloaded by the check", false, true, std::nullopt, "confirm"},
            {"forced and downloaded", true, true, std::nullopt, "force"},
            {"translocated", false, true, std::string("Move the app to Applications first"), ""},
        };
        for (const auto& c : cases) {
            qInfo() << c.name;
            UpdateEnv env;
            auto& m = env.make_manager<ScriptedUpdateManager>();
            m.block_reason = c.block;
            m.on_check = [&c](ScriptedUpdateManager& mm) -> asio::awaitable<std::optional<UpdateInfo>> {
                auto info = offer("1.5.0", c.forced);
                mm.set_current_update(info);
                mm._set_status(UpdateStatus::AVAILABLE);
                if (c.downloaded) mm._set_status(UpdateStatus::DOWNLOADED);
                co_return info;
            };
            Harness h;
            h.make(&m);
            h.check();
            // The button is freed by the status events, which may come before the check's outcome.
            QTRY_COMPARE(h.section->dialog(), QString::fromUtf8(c.dialog));
            if (c.block) {
                QTRY_COMPARE(h.toasts, (std::vector<Toast>{{qstr(*c.block), "error", 5000}}));
                QCOMPARE(h.section->statusText(), tr_("settings_panel.update_available", {{"version", "1.5.0"}}));
            } else {
                QCOMPARE(h.section->dialogVersion(), QStringLiteral("1.5.0"));
                QCOMPARE(h.section->dialogCurrent(), QStringLiteral("0.2.0"));
            }
            if (c.forced) {
                // Cannot be dismissed; installs.
                h.section->closeDialog();
                QCOMPARE(h.section->dialog(), QStringLiteral("force"));
                h.section->installNow();
                QTRY_COMPARE(h.timer.pending.size(), 1u);
            }
            h.section.reset();
        }
    }

    // A fresh complete download in the cache: no request, the amber text and the confirmation (or the
    // required dialog); a stale one is dropped and a check runs.
    void cachedDownloadIsOfferedWithoutACheck() {
        for (bool forced : {false, true}) {
            UpdateEnv env;
            env.cache_download("0.9.0", forced);
            auto& m = env.make_manager<ScriptedUpdateManager>();
            Harness h;
            h.make(&m);
            h.check();
            QCOMPARE(m.checks.load(), 0);
            QCOMPARE(env.service().server().request_count(), 0u);
            QCOMPARE(h.section->statusText(), tr_("settings_panel.update_available", {{"version", "0.9.0"}}));
            QCOMPARE(h.section->statusColor(), SettingsUpdateSection::kAmber.toString());
            QCOMPARE(h.section->dialog(), forced ? QStringLiteral("force") : QStringLiteral("confirm"));
            QCOMPARE(h.section->dialogVersion(), QStringLiteral("0.9.0"));
            std::optional<UpdateInfo> rebuilt;
            env.on_loop([&] { rebuilt = m.current_update(); });
            QVERIFY(rebuilt);
            QCOMPARE(rebuilt->download_url, std::string());
            QCOMPARE(rebuilt->force_update, forced);
            if (forced) {
                // The notifier cannot show a second one meanwhile.
                QObject notifier;
                QVERIFY(!ForcedUpdateDialogGate::claim(&notifier));
                h.section.reset();
                QVERIFY(!ForcedUpdateDialogGate::held());
            }
        }

        UpdateEnv env;
        env.cache_download("0.9.0", false);
        auto& m = env.make_manager<ScriptedUpdateManager>();
        m.stale = true;
        Harness h;
        h.make(&m);
        h.check();
        QCOMPARE(m.checks.load(), 1);
        bool cache_left = true;
        env.on_loop([&] { cache_left = m.cache().has_value(); });
        QVERIFY(!cache_left);
        QCOMPARE(h.section->dialog(), QString());
        QCOMPARE(h.section->statusColor(), SettingsUpdateSection::kGreen.toString());
    }

    // A click during a download starts nothing: the download is announced again as a manual one.
    void clickDuringADownloadAnnouncesItAgain() {
        UpdateEnv env;
        auto& m = env.make_manager<ScriptedUpdateManager>();
        std::vector<std::pair<UpdateStatus, bool>> seen;
        env.on_loop([&] {
            m.set_auto_check(true);
            m._set_status(UpdateStatus::DOWNLOADING);
            m.add_listener({.on_status_change = [&](UpdateStatus s) { seen.emplace_back(s, m.is_auto_check()); }});
        });
        Harness h;
        h.make(&m);
        h.section->_handle_update_check();
        QTRY_COMPARE(h.section->statusText(), tr_("update.downloading"));
        settle(env);
        QVERIFY(h.section->busy());
        QCOMPARE(h.section->statusColor(), SettingsUpdateSection::kBlue.toString());
        QCOMPARE(m.checks.load(), 0);
        QCOMPARE(m.downloads.load(), 0);
        env.on_loop([] {});
        QCOMPARE(seen, (std::vector<std::pair<UpdateStatus, bool>>{{UpdateStatus::DOWNLOADING, false}}));
        // The end of the download frees the button.
        env.on_loop([&] {
            m.set_current_update(offer("1.6.0"));
            m._set_status(UpdateStatus::DOWNLOADED);
        });
        QTRY_VERIFY(!h.section->busy());
        QCOMPARE(h.section->statusText(), tr_("settings_panel.update_available", {{"version", "1.6.0"}}));
    }

    // "Update now" downloads, then asks; only a finished download is offered for installation.
    void downloadThenConfirm() {
        struct Case {
            const char* name;
            bool answer;
            bool finished;
            const char* dialog;
            QStringList errors;
        };
        const Case cases[] = {
            {"finished", true, true, "confirm", {}},
            {"another download runs", true, false, "", {}},
            {"failed", false, false, "", {tr_("update.download_failed")}},
        };
        for (const auto& c : cases) {
            qInfo() << c.name;
            UpdateEnv env;
            auto& m = env.make_manager<ScriptedUpdateManager>();
            m.on_check = [](ScriptedUpdateManager& mm) -> asio::awaitable<std::optional<UpdateInfo>> {
                mm.set_current_update(offer("1.7.0"));
                co_return offer("1.7.0");
            };
            std::atomic<bool> answered{false};
            m.on_download = [&c, &answered](ScriptedUpdateManager& mm, std::optional<UpdateInfo>) {
                mm._set_status(c.finished ? UpdateStatus::DOWNLOADED : UpdateStatus::DOWNLOADING);
                answered = true;
                return c.answer;
            };
            Harness h;
            h.make(&m);
            h.check();
            QCOMPARE(h.section->dialog(), QStringLiteral("update"));
            QCOMPARE(h.section->dialogNotes(), QStringLiteral("Faster start-up"));
            h.section->updateNow();
            QCOMPARE(h.section->dialog(), QString());
            // The answer travels from the loop to the card: wait for it to arrive, not for an amount of time.
            QTRY_VERIFY(answered.load());
            settle(env);
            QTRY_COMPARE(h.section->dialog(), QString::fromUtf8(c.dialog));
            QTRY_COMPARE(h.errors, c.errors);
            QCOMPARE(m.downloads.load(), 1);
        }
    }

    // Install: "later" toasts the hint; a launched installer toasts twice and closes the window 1 s
    // later; a refused one shows the failure.
    void installFromTheConfirmation() {
        for (bool launched : {true, false}) {
            UpdateEnv env;
            env.cache_download("0.9.0", false);
            auto& m = env.make_manager<ScriptedUpdateManager>();
            m.on_install = [launched](ScriptedUpdateManager&) { return launched; };
            Harness h;
            h.make(&m);
            h.check();
            QCOMPARE(h.section->dialog(), QStringLiteral("confirm"));
            h.section->confirmLater();
            QCOMPARE(h.section->dialog(), QString());
            QCOMPARE(h.toasts.back(), (Toast{tr_("update.install_later_hint"), "info", 3000}));

            h.toasts.clear();
            h.check();
            QStringList dialogs;
            connect(h.section.get(), &SettingsUpdateSection::dialogChanged, this,
                    [&]() { dialogs << h.section->dialog(); });
            h.section->installNow();
            QTRY_COMPARE(m.installs.load(), 1);
            QTRY_COMPARE(dialogs, (QStringList{QString(), QStringLiteral("installing"), QString()}));
            if (launched) {
                const Toast done{tr_("update.install_complete"), "info", 3000};
                QTRY_COMPARE(h.toasts, (std::vector<Toast>{done, done}));
                QCOMPARE(h.closes, 0);
                QCOMPARE(h.timer.fire(), 1000);
                QCOMPARE(h.closes, 1);
            } else {
                QTRY_COMPARE(h.errors, QStringList{tr_("update.install_failed")});
                QCOMPARE(h.closes, 0);
            }
        }

        // A block reason stops the install before the installing dialog.
        UpdateEnv env;
        env.cache_download("0.9.0", false);
        auto& m = env.make_manager<ScriptedUpdateManager>();
        Harness h;
        h.make(&m);
        h.check();
        m.block_reason = "Running from a disk image";
        h.section->installNow();
        QTRY_COMPARE(h.toasts.size(), 1u);
        QCOMPARE(h.toasts[0], (Toast{"Running from a disk image", "error", 5000}));
        QCOMPARE(h.section->dialog(), QString());
        QCOMPARE(m.installs.load(), 0);
    }

    // Before the general page is built the listeners leave the controls alone, but errors still toast;
    // a removed listener hears nothing.
    void listenersBeforeTheCardAndAfterDismissal() {
        UpdateEnv env;
        auto& m = env.make_manager<ScriptedUpdateManager>();
        Harness h;
        h.make(&m, /*build=*/false);
        env.on_loop([&] {
            m._set_status(UpdateStatus::DOWNLOADING);
            m._notify_error("Network error: reset");
        });
        QTRY_COMPARE(h.toasts.size(), 1u);
        QCOMPARE(h.section->statusText(), QString());
        QVERIFY(!h.section->busy());

        h.section->_build_update_section();
        h.section->remove_listener();
        QVERIFY(!h.section->listening());
        env.on_loop([&] { m._notify_error("after"); });
        settle(env);
        QCOMPARE(h.toasts.size(), 1u);
        QCOMPARE(h.section->statusText(), kVersion);
    }

    // The dialog object: the card is last on the general page, uses the window's manager and stops
    // listening when the dialog closes.
    void settingsDialogUsesTheWindowsManager() {
        UpdateEnv env;
        auto& m = env.make_manager<ScriptedUpdateManager>();
        env.config().load();
        DialogPage page(nullptr);
        SettingsEnvironment environment{&env.config(), nullptr, std::nullopt};
        SettingsPanel panel(&page, {}, {}, {}, &m, nullptr, {}, {}, environment);
        auto* section = panel.update_section();
        QCOMPARE(panel.updateSection(), section);
        QVERIFY(section->listening());
        QVERIFY(!section->built());
        panel.show("general");
        QVERIFY(section->built());
        QCOMPARE(section->statusText(), kVersion);
        panel._close_dialog();
        QVERIFY(!section->listening());
    }
};

TOVALIN_GUI_TEST_MAIN(SettingsUpdateTest)
#include "settings_update_qtest.moc"
