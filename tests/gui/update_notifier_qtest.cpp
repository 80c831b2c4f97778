// The window's update notifier: with a scripted manager on a real loop thread (the reaction to each
// status, the progress line, the cancel toasts, the install confirmation setting, the card download,
// one forced dialog at a time, the listener's end), and end to end with the real manager against the
// fake update service (a cached download, a required update).
#include <atomic>
#include <filesystem>
#include <memory>
#include <vector>

#include <QPointer>
#include <QtTest/QtTest>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "gui/i18n/i18n.h"
#include "gui/modules/dialog_page.h"
#include "gui/modules/qt_json.h"
#include "gui/modules/update_notifier.h"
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

// A notifier over a manager, with what it told the window.
struct Harness {
    QStringList errors, toasts;
    int closes = 0;
    DialogPage page{nullptr};
    std::unique_ptr<UpdateNotifier> notifier;

    void make(AutoUpdateManager& manager) {
        UpdateNotifier::Hooks hooks;
        hooks.show_error = [this](const QString& m) { errors << m; };
        hooks.show_snackbar = [this](const QString& m) { toasts << m; };
        hooks.close_window = [this]() { ++closes; };
        notifier = std::make_unique<UpdateNotifier>(&page, manager, std::move(hooks));
    }
};

UpdateInfo offer(const char* version, bool forced = false) {
    UpdateInfo info{version, "0.2.0", "http://127.0.0.1:9/p.tar.gz"};
    info.force_update = forced;
    return info;
}

// A required update whose download runs: the notifier shows the forced progress dialog.
void start_required_download(UpdateEnv& env, ScriptedUpdateManager& m, Harness& h) {
    env.on_loop([&] {
        m.set_auto_check(true);
        m.set_current_update(offer("2.0.0", true));
        m._set_status(UpdateStatus::DOWNLOADING);
    });
    QTRY_COMPARE(h.notifier->progressKind(), QStringLiteral("forced"));
}

// An optional update is offered: the notifier shows its card.
void show_available_card(UpdateEnv& env, ScriptedUpdateManager& m, Harness& h) {
    env.on_loop([&] {
        m.set_auto_check(true);
        m.set_current_update(offer("1.4.0"));
        m._set_status(UpdateStatus::AVAILABLE);
    });
    QTRY_COMPARE(h.notifier->cardKind(), QStringLiteral("available"));
}

}  // namespace

class UpdateNotifierTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { set_language("en-US", false); }

    // The automatic cycle with and without automatic download, and a manual download: which card or
    // dialog each status brings, and the progress line of the open dialog only.
    void statusesBringTheirCardsAndDialogs() {
        UpdateEnv env;
        auto& m = env.make_manager<ScriptedUpdateManager>();
        Harness h;
        h.make(m);
        QCOMPARE(h.page.updateNotifier(), h.notifier.get());

        // Automatic check, automatic download off: the update-available card.
        m.ota["auto_download"] = false;
        env.on_loop([&] {
            m.set_auto_check(true);
            m.set_current_update(offer("1.2.0"));
            m._set_status(UpdateStatus::CHECKING);
            m._set_status(UpdateStatus::AVAILABLE);
        });
        QTRY_COMPARE(h.notifier->cardKind(), QStringLiteral("available"));
        QCOMPARE(h.notifier->cardVersion(), QStringLiteral("1.2.0"));
        QCOMPARE(h.notifier->progressKind(), QString());

        // A progress event with no dialog open changes nothing.
        env.on_loop([&] { m._notify_progress(); });
        QTest::qWait(20);
        QCOMPARE(h.notifier->progressStatus(), QString());

        // "Later" hides it with a toast.
        h.notifier->dismissCard();
        QCOMPARE(h.notifier->cardKind(), QString());
        QCOMPARE(h.toasts, QStringList{tr_("update.install_later")});

        // Automatic download on: no card, a silent download, then the ready card.
        m.ota["auto_download"] = true;
        env.on_loop([&] {
            m.set_auto_check(true);
            m._set_status(UpdateStatus::AVAILABLE);
            m._set_status(UpdateStatus::DOWNLOADING);
        });
        QTest::qWait(20);
        QCOMPARE(h.notifier->cardKind(), QString());
        QCOMPARE(h.notifier->progressKind(), QString());
        env.on_loop([&] { m._set_status(UpdateStatus::DOWNLOADED); });
        QTRY_COMPARE(h.notifier->cardKind(), QStringLiteral("ready"));

        // A manual download: the cancellable dialog with the progress line, closed at the end, and no card.
        h.notifier->dismissCard();
        env.on_loop([&] {
            m._set_status(UpdateStatus::DOWNLOADING);
            auto& p = const_cast<DownloadProgress&>(m.progress());
            p.total_size = 10485760;
            p.downloaded = 1572864;
            p.speed = 2097152;
            m._notify_progress();
        });
        QTRY_COMPARE(h.notifier->progressStatus(), QStringLiteral("1.5 MB / 10.0 MB (2.0 MB/s)"));
        QCOMPARE(h.notifier->progressKind(), QStringLiteral("download"));
        QCOMPARE(h.notifier->progressValue(), 0.15);
        env.on_loop([&] { m._set_status(UpdateStatus::DOWNLOADED); });
        QTRY_COMPARE(h.notifier->progressKind(), QString());
        QTest::qWait(20);
        QCOMPARE(h.notifier->cardKind(), QString());
        QVERIFY(h.errors.isEmpty());
    }

    // Cancel in the dialog: it closes, and each CANCELLED the manager reports toasts once.
    void cancelToastsOncePerCancelledStatus() {
        UpdateEnv env;
        auto& m = env.make_manager<ScriptedUpdateManager>();
        Harness h;
        h.make(m);
        env.on_loop([&] { m._set_status(UpdateStatus::DOWNLOADING); });
        QTRY_COMPARE(h.notifier->progressKind(), QStringLiteral("download"));
        QCOMPARE(h.notifier->progressStatus(), tr_("update.starting_download"));
        h.notifier->cancelDownload();
        QTRY_COMPARE(h.toasts.size(), 2);
        QCOMPARE(h.toasts, (QStringList{tr_("update.cancelled"), tr_("update.cancelled")}));
        QCOMPARE(h.notifier->progressKind(), QString());
        QCOMPARE(m.cancels.load(), 1);
    }

    // The ready card's install asks first only while ota.install_confirmation is on; a launched
    // installer toasts and closes the window; a failed one leaves the window open.
    void readyCardInstallFollowsTheConfirmationSetting() {
        struct Case {
            const char* name;
            bool confirmation;
            bool launched;
        };
        const Case cases[] = {{"confirmation on", true, true}, {"confirmation off", false, true}, {"launch fails", false, false}};
        for (const auto& c : cases) {
            qInfo() << c.name;
            UpdateEnv env;
            auto& m = env.make_manager<ScriptedUpdateManager>();
            m.ota["install_confirmation"] = c.confirmation;
            m.on_install = [&c](ScriptedUpdateManager&) { return c.launched; };
            Harness h;
            h.make(m);
            env.on_loop([&] {
                m.set_auto_check(true);
                m.set_current_update(offer("1.3.0"));
                m._set_status(UpdateStatus::DOWNLOADED);
            });
            QTRY_COMPARE(h.notifier->cardKind(), QStringLiteral("ready"));
            h.notifier->installFromCard();
            QCOMPARE(h.notifier->cardKind(), QString());
            if (c.confirmation) {
                QTRY_VERIFY(h.notifier->confirmOpen());
                QCOMPARE(h.notifier->confirmVersion(), QStringLiteral("1.3.0"));
                QCOMPARE(h.notifier->confirmCurrent(), QStringLiteral("0.2.0"));
                QCOMPARE(m.installs.load(), 0);
                h.notifier->confirmInstall();
                QVERIFY(!h.notifier->confirmOpen());
            }
            QTRY_COMPARE(m.installs.load(), 1);
            QTRY_VERIFY(!h.notifier->installingOpen());
            QCOMPARE(h.closes, c.launched ? 1 : 0);
            QCOMPARE(h.toasts, c.launched ? QStringList{tr_("update.install_complete")} : QStringList{});
        }
    }

    // The card's download shows the progress dialog at once and reports a failed download.
    void cardDownloadShowsProgressAndReportsAFailure() {
        UpdateEnv env;
        auto& m = env.make_manager<ScriptedUpdateManager>();
        m.ota["auto_download"] = false;
        m.on_download = [](ScriptedUpdateManager& mm, std::optional<UpdateInfo>) {
            mm._set_status(UpdateStatus::ERROR);
            mm._notify_error("Network error: refused");
            return false;
        };
        Harness h;
        h.make(m);
        show_available_card(env, m, h);
        QSignalSpy progress(h.notifier.get(), &UpdateNotifier::progressChanged);
        h.notifier->downloadFromCard();
        QCOMPARE(h.notifier->progressKind(), QStringLiteral("download"));
        QTRY_COMPARE(h.errors, (QStringList{QStringLiteral("Network error: refused"), tr_("update.download_failed")}));
        QCOMPARE(h.notifier->progressKind(), QString());
        QCOMPARE(m.downloads.load(), 1);
    }

    // Cancelling the card's download shows the cancel toast and no failure dialog.
    void cardDownloadCancelledShowsOnlyTheCancel() {
        UpdateEnv env;
        auto& m = env.make_manager<ScriptedUpdateManager>();
        m.ota["auto_download"] = false;
        m.on_download = [](ScriptedUpdateManager& mm, std::optional<UpdateInfo>) {
            mm._set_status(UpdateStatus::CANCELLED);
            return false;
        };
        Harness h;
        h.make(m);
        show_available_card(env, m, h);
        h.notifier->downloadFromCard();
        QTRY_COMPARE(h.toasts, QStringList{tr_("update.cancelled")});
        // The download's end reaches the window after its status: let both arrive.
        QTRY_COMPARE(m.downloads.load(), 1);
        env.on_loop([] {});
        QCoreApplication::processEvents();
        QCOMPARE(h.errors, QStringList{});
        QCOMPARE(h.notifier->progressKind(), QString());
    }

    // A required update: the modal progress dialog while it downloads, then the dialog that only
    // installs; a second owner of the forced dialog keeps the notifier's from showing.
    void forcedUpdateShowsOneForcedDialog() {
        UpdateEnv env;
        auto& m = env.make_manager<ScriptedUpdateManager>();
        Harness h;
        h.make(m);
        start_required_download(env, m, h);
        QCOMPARE(h.notifier->progressStatus(), tr_("update.force_update_downloading"));
        env.on_loop([&] { m._set_status(UpdateStatus::DOWNLOADED); });
        QTRY_VERIFY(h.notifier->forceDialogOpen());
        QCOMPARE(h.notifier->progressKind(), QString());
        QCOMPARE(h.notifier->forceVersion(), QStringLiteral("2.0.0"));
        QVERIFY(ForcedUpdateDialogGate::held());
        h.notifier->installForced();
        QVERIFY(!h.notifier->forceDialogOpen());
        QVERIFY(!ForcedUpdateDialogGate::held());
        QTRY_COMPARE(h.closes, 1);

        // Someone else shows it already.
        QObject other;
        QVERIFY(ForcedUpdateDialogGate::claim(&other));
        env.on_loop([&] { m._set_status(UpdateStatus::DOWNLOADED); });
        QTest::qWait(30);
        QVERIFY(!h.notifier->forceDialogOpen());
        ForcedUpdateDialogGate::release(&other);
    }

    // Errors reach the error dialog; a destroyed notifier's listener is gone and its queued events
    // are dropped.
    void errorsAreShownAndTheListenerEndsWithTheNotifier() {
        UpdateEnv env;
        auto& m = env.make_manager<ScriptedUpdateManager>();
        Harness h;
        h.make(m);
        env.on_loop([&] { m._notify_error("Verification failed"); });
        QTRY_COMPARE(h.errors, QStringList{QStringLiteral("Verification failed")});

        // Events queued but not yet delivered when the notifier goes.
        env.on_loop([&] {
            m.set_auto_check(true);
            m.set_current_update(offer("1.0.1"));
            m._set_status(UpdateStatus::DOWNLOADED);
            m._notify_error("late");
        });
        h.notifier.reset();
        QTest::qWait(20);
        QCOMPARE(h.errors.size(), 1);
        // The removal has run on the manager's loop: nothing is delivered any more.
        env.on_loop([&] { m._notify_error("after"); });
        QTest::qWait(20);
        QCOMPARE(h.errors.size(), 1);
        QCOMPARE(h.page.updateNotifier(), nullptr);
    }

    // A failed check the application started by itself is a short note, not a dialog with a parser's
    // words; a check the user asked for still shows the manager's message.
    void anAutomaticCheckFailureIsANoteNotADialog() {
        UpdateEnv env;
        auto& m = env.make_manager<ScriptedUpdateManager>();
        Harness h;
        h.make(m);
        env.on_loop([&] {
            m.set_auto_check(true);
            m._set_status(UpdateStatus::CHECKING);
            m._fail_check("Check failed: reply is not JSON: syntax error at byte 1");
        });
        QTRY_COMPARE(h.toasts, QStringList{tr_("update_guard.auto_check_failed")});
        QVERIFY(h.errors.isEmpty());
        env.on_loop([&] {
            m.set_auto_check(false);
            m._set_status(UpdateStatus::CHECKING);
            m._fail_check("Network error: refused");
        });
        QTRY_COMPARE(h.errors, QStringList{QStringLiteral("Network error: refused")});
    }

    // The required update's download can be given up too (button or Escape): that ends the program,
    // as refusing the update does.
    void cancellingTheRequiredDownloadEndsTheProgram() {
        UpdateEnv env;
        auto& m = env.make_manager<ScriptedUpdateManager>();
        Harness h;
        h.make(m);
        start_required_download(env, m, h);
        h.notifier->cancelDownload();
        QCOMPARE(h.notifier->progressKind(), QString());
        QCOMPARE(h.closes, 1);
        QTRY_COMPARE(m.cancels.load(), 1);
    }

    // ---- end to end with the real manager ------------------------------------------------------------

    // After the installer put the old version back, the restored one says so once.
    void aRollbackIsToldOnce() {
        UpdateEnv env;
        auto& m = env.make_manager();
        test::write_file(m.rollback_notice_file(), "3.1.0\n");
        Harness h;
        h.make(m);
        asio::co_spawn(m.executor(), h.notifier->initialize(), asio::detached);
        QTRY_COMPARE(h.errors, QStringList{tr_("update_guard.rolled_back", {{"version", "3.1.0"}})});
        QVERIFY(!std::filesystem::exists(m.rollback_notice_file()));
        Harness again;
        again.make(m);
        std::atomic<bool> done{false};
        asio::co_spawn(m.executor(), again.notifier->initialize(), [&](std::exception_ptr) { done = true; });
        QTRY_VERIFY(done.load());
        QVERIFY(again.errors.isEmpty());
    }

    // The installer was stopped during the new version's health check, and this start put the old
    // version back: it says so, and that a restart runs the old version.
    void aHealthCheckCutOffIsToldAsSuch() {
        UpdateEnv env;
        auto& m = env.make_manager();
        test::write_file(m.rollback_notice_file(), "3.1.0\ninterrupted\n");
        Harness h;
        h.make(m);
        asio::co_spawn(m.executor(), h.notifier->initialize(), asio::detached);
        QTRY_COMPARE(h.errors, QStringList{tr_("update_guard.rolled_back_interrupted", {{"version", "3.1.0"}})});
        QVERIFY(!std::filesystem::exists(m.rollback_notice_file()));
    }

    // An installation that stopped before the new version ran: the old one says what stopped it, and
    // not that the version did not start. A cause the program does not know is told as such.
    void aStoppedInstallationSaysWhatFailed() {
        const std::pair<const char*, const char*> cases[] = {
            {"copy", "copy"},           {"folder", "folder"},     {"lock_fifo", "lock_fifo"}, {"sticky", "sticky"},
            {"lock_access", "lock_access"}, {"unreadable", "unreadable"}, {"moved", "moved"}, {"$(reboot)", "unknown"}};
        for (const auto& [written, cause] : cases) {
            UpdateEnv env;
            auto& m = env.make_manager();
            test::write_file(m.install_notice_file(), std::string("3.1.0\n") + written + "\n");
            Harness h;
            h.make(m);
            asio::co_spawn(m.executor(), h.notifier->initialize(), asio::detached);
            const QString expected = tr_("update_guard.not_installed",
                                         {{"version", "3.1.0"},
                                          {"cause", t(std::string("update_guard.cause_") + cause, std::nullopt)}});
            QTRY_COMPARE(h.errors, QStringList{expected});
            QVERIFY(!expected.contains(tr_("update_guard.rolled_back", {{"version", "3.1.0"}})));
            QVERIFY(!std::filesystem::exists(m.install_notice_file()));
            QVERIFY(!std::filesystem::exists(m.skipped_version_file()));
        }
    }

    // A new program refused for failing its own checks is told with what it failed (the version it told
    // instead of the signed one), that its download is kept and that it is no longer offered by itself;
    // a record whose version cannot be read still names one, never an empty "Version  ...".
    void aRefusedNewProgramIsToldWithBothVersionsAndNoMessageLacksOne() {
        const QString told_cause = QString::fromStdString(t("update_guard.cause_mismatch", std::nullopt, {{"told", "0.1.0"}}));
        const std::pair<std::string, QString> cases[] = {
            {"0.3.0\nmismatch\n0.1.0\n", tr_("update_guard.refused", {{"version", "0.3.0"}, {"cause", told_cause.toStdString()}})},
            {"0.3.0\nself_test\n",
             tr_("update_guard.refused", {{"version", "0.3.0"}, {"cause", t("update_guard.cause_self_test", std::nullopt)}})},
            {"$(reboot)\ncopy\n",
             tr_("update_guard.not_installed", {{"version", t("update_guard.unknown_version", std::nullopt)},
                                                {"cause", t("update_guard.cause_copy", std::nullopt)}})},
        };
        for (const auto& [written, expected] : cases) {
            UpdateEnv env;
            auto& m = env.make_manager();
            test::write_file(m.install_notice_file(), written);
            Harness h;
            h.make(m);
            asio::co_spawn(m.executor(), h.notifier->initialize(), asio::detached);
            QTRY_COMPARE(h.errors, QStringList{expected});
            QVERIFY(!expected.contains(QStringLiteral("Version  ")));
            QVERIFY(!expected.contains(QStringLiteral("{")));
        }
    }

    // The folder already held the same or a newer version (another home installed it): the version now
    // running says which one it found, and not that anything failed to start. A detail that is not a
    // plain version is not shown.
    void aVersionNotNewerThanTheFoldersIsToldWithBothVersions() {
        const std::pair<const char*, const char*> cases[] = {
            {"9.9.10", "9.9.10"}, {"1!1.0", "1!1.0"}, {"10.0.0rc1+build.5", "10.0.0rc1+build.5"}, {"$(reboot)", "?"}};
        for (const auto& [written, shown] : cases) {
            UpdateEnv env;
            auto& m = env.make_manager();
            test::write_file(m.install_notice_file(), std::string("9.9.9\nnewer\n") + written + "\n");
            Harness h;
            h.make(m);
            asio::co_spawn(m.executor(), h.notifier->initialize(), asio::detached);
            const QString expected = tr_("update_guard.newer_installed", {{"version", "9.9.9"}, {"installed", shown}});
            QTRY_COMPARE(h.errors, QStringList{expected});
            QVERIFY(expected.contains(QStringLiteral("9.9.9")));
            QVERIFY(!std::filesystem::exists(m.install_notice_file()));
        }
    }

    // A valid download cached by an earlier run: the ready card after the start-up delay, without a
    // request to the update service.
    void cachedDownloadGivesTheReadyCardWithoutARequest() {
        UpdateEnv env;
        env.cache_download("0.9.0", false);
        auto& m = env.make_manager();
        Harness h;
        h.make(m);
        asio::co_spawn(m.executor(), h.notifier->initialize(), asio::detached);
        QTRY_COMPARE(h.notifier->cardKind(), QStringLiteral("ready"));
        QCOMPARE(h.notifier->cardVersion(), QStringLiteral("0.9.0"));
        QCOMPARE(env.service().server().request_count(), 0u);
        QVERIFY(h.errors.isEmpty());
    }

    // A required update offered at start-up: the modal download dialog, then the forced dialog.
    void requiredUpdateGivesTheTwoModalDialogs() {
        UpdateEnv env;
        env.service().set_check_reply(test::FakeUpdateService::envelope(env.offer("3.0.0", 300000, {{"force_update", true}})));
        auto& m = env.make_manager();
        Harness h;
        h.make(m);
        QStringList kinds;
        connect(h.notifier.get(), &UpdateNotifier::progressChanged, this, [&]() {
            if (kinds.isEmpty() || kinds.last() != h.notifier->progressKind()) kinds << h.notifier->progressKind();
        });
        asio::co_spawn(m.executor(), h.notifier->initialize(), asio::detached);
        QTRY_VERIFY_WITH_TIMEOUT(h.notifier->forceDialogOpen(), 20000);
        QCOMPARE(kinds, (QStringList{QStringLiteral("forced"), QString()}));
        QCOMPARE(h.notifier->forceVersion(), QStringLiteral("3.0.0"));
        QCOMPARE(h.notifier->cardKind(), QString());
        QVERIFY2(h.errors.isEmpty(), qPrintable(h.errors.join('\n')));
        QVERIFY(env.service().package_requests().size() >= 1);
    }
};

TOVALIN_GUI_TEST_MAIN(UpdateNotifierTest)
#include "update_notifier_qtest.moc"
