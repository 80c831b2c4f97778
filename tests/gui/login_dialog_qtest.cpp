// The sign-in dialog and the user bar as view-models: a scripted account service on a real agent loop,
// a manual timer for the countdown.
#include <deque>
#include <memory>

#include <QPointer>
#include <QSignalSpy>
#include <QtTest/QtTest>

#include "gui/i18n/i18n.h"
#include "gui/modules/agent_thread.h"
#include "gui/modules/auth_service.h"
#include "gui/modules/dialog_page.h"
#include "gui/modules/qt_json.h"
#include "gui/widgets/login_dialog.h"
#include "gui/widgets/user_info_bar.h"
#include "support/account_env.h"
#include "support/gui_test_main.h"

using namespace tovalin;
using namespace tovalin::gui;
namespace asio = boost::asio;

namespace {

// Answers every request from its queues (success when empty) and counts the calls.
class ScriptedAuth : public AuthService {
public:
    explicit ScriptedAuth(config::ConfigManager& config) : AuthService(&config, config.get_data_dir()) {}
    // Tests fill these queues before they start the request that uses them, as only next() takes
    // the lock. The same order holds for login_throws.
    std::deque<AuthResult> send_results, login_results;
    // Atomic because the requests run on the agent loop's thread while the test reads the counts
    // from its own.
    std::atomic<int> sends{0}, logins{0};
    bool login_throws = false;

    asio::awaitable<AuthResult> send_verification_code(std::string) override {
        ++sends;
        co_return next(send_results);
    }
    asio::awaitable<AuthResult> login(std::string, std::string) override {
        ++logins;
        // Thrown after the call was counted and from inside the coroutine, so the exception
        // reaches whoever awaits the login and not whoever created it.
        if (login_throws) throw std::runtime_error("boom");
        co_return next(login_results);
    }

private:
    std::mutex mutex_;
    // Takes the oldest scripted answer, or success when none is left. With one failure queued, the
    // first request fails and the next one succeeds.
    AuthResult next(std::deque<AuthResult>& q) {
        std::lock_guard lock(mutex_);
        if (q.empty()) return {true, "ok"};
        auto r = q.front();
        q.pop_front();
        return r;
    }
};

// Keeps the countdown's ticks until the test fires them; a tick whose object is gone is skipped.
struct ManualTimer {
    // Ticks in the order they were asked for, each with a guarded pointer to its context object
    // that turns null when that object is destroyed.
    std::deque<std::pair<QPointer<QObject>, std::function<void()>>> pending;
    // The returned function keeps a pointer to this ManualTimer, so the timer must stay at its
    // address for as long as the dialog may ask for ticks. Clearing it by assignment in init()
    // keeps the address.
    LoginDialog::Timer fn() {
        return [this](std::chrono::milliseconds delay, QObject* ctx, std::function<void()> f) {
            // On a wrong delay QCOMPARE returns from the lambda, so the test is marked as failed
            // and no tick is queued.
            QCOMPARE(delay, std::chrono::milliseconds(1000));
            pending.emplace_back(ctx, std::move(f));
        };
    }
    // Runs the oldest tick and tells whether one was queued, not whether its function ran: a tick
    // with a dead context still gives true.
    bool fire() {
        if (pending.empty()) return false;
        // The entry is moved out and removed before it is called, because a countdown tick may
        // queue its successor in the same deque.
        auto [ctx, f] = std::move(pending.front());
        pending.pop_front();
        if (ctx) f();
        return true;
    }
};

// Builds the expected text through the i18n lookup, so these checks hold in whichever language is
// set.
QString tr_(const char* key, const ordered_json& values = ordered_json::object()) {
    return qstr(t(key, std::nullopt, values));
}

}  // namespace

class LoginDialogTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::AccountEnv> env;
    std::unique_ptr<ScriptedAuth> auth;
    std::unique_ptr<AgentThread> loop;
    std::unique_ptr<DialogPage> page;
    ManualTimer timer;
    int successes = 0;
    // Starts as true, so finding it false proves both that the callback ran and that the dialog
    // was closed by then.
    bool open_at_success = true;
    std::unique_ptr<LoginDialog> dialog;

private Q_SLOTS:
    // Each test gets a new set of objects. The dialog is built last, since it is given the page,
    // the service and the loop's executor as they stand, and its timer is replaced before a code
    // can be requested.
    void init() {
        env = std::make_unique<test::AccountEnv>();
        auth = std::make_unique<ScriptedAuth>(env->config());
        loop = std::make_unique<AgentThread>();
        page = std::make_unique<DialogPage>(nullptr);
        timer = {};
        successes = 0;
        dialog = std::make_unique<LoginDialog>(page.get(), auth.get(), [this]() {
            ++successes;
            open_at_success = dialog->open();
        }, loop->executor());
        dialog->set_timer(timer.fn());
        dialog->show();
    }
    // The dialog goes first, as it points to all the others. The loop goes before the service,
    // because a request still running there uses the service.
    void cleanup() {
        dialog.reset();
        loop.reset();
        auth.reset();
        page.reset();
        env.reset();
    }

    void blankFieldsAreReportedAndSendNothing() {
        QVERIFY(page->contains(dialog.get()));
        QCOMPARE(page->loginDialog(), dialog.get());
        dialog->setAccount(QStringLiteral("   "));
        dialog->sendCode();
        QVERIFY(dialog->errorVisible());
        QCOMPARE(dialog->errorText(), tr_("auth.account_required"));
        // The account is checked before the code: both are blank here and the account is the one
        // reported.
        dialog->login();
        QCOMPARE(dialog->errorText(), tr_("auth.account_required"));
        dialog->setAccount(QStringLiteral("ann@example.org"));
        dialog->setCode(QStringLiteral("  "));
        dialog->login();
        QCOMPARE(dialog->errorText(), tr_("auth.code_required"));
        // Gives a request sent by mistake time to reach the service before the counters are read.
        QTest::qWait(20);
        QCOMPARE(auth->sends.load() + auth->logins.load(), 0);
    }

    void countdownRunsFromSixtyToOneThenEnables() {
        dialog->setAccount(QStringLiteral(" ann@example.org "));
        dialog->sendCode();
        QVERIFY(dialog->sendCodeBusy());  // the ring while the request runs
        QVERIFY(!dialog->sendCodeEnabled());
        QTRY_COMPARE(dialog->remainingSeconds(), 60);
        QCOMPARE(dialog->sendCodeText(), tr_("auth.resend_after", {{"seconds", 60}}));
        QVERIFY(dialog->sendCodeDimmed());
        QVERIFY(!dialog->sendCodeBusy());
        dialog->sendCode();  // a click during the countdown does nothing
        QTest::qWait(20);
        QCOMPARE(auth->sends.load(), 1);
        // The answer sets 60 without any tick, and each tick takes off one: the 59 ticks of this
        // loop show 59 down to 1 with the button still disabled.
        for (int left = 59; left >= 1; --left) {
            QVERIFY(timer.fire());
            QCOMPARE(dialog->remainingSeconds(), left);
            QCOMPARE(dialog->sendCodeText(), tr_("auth.resend_after", {{"seconds", left}}));
            QVERIFY(!dialog->sendCodeEnabled());
        }
        // The sixtieth tick brings the count to 0, enables the button and queues no further tick.
        QVERIFY(timer.fire());
        QCOMPARE(dialog->remainingSeconds(), 0);
        QVERIFY(dialog->sendCodeEnabled());
        QVERIFY(!dialog->sendCodeDimmed());
        QCOMPARE(dialog->sendCodeText(), tr_("auth.send_code"));
        QVERIFY(timer.pending.empty());
    }

    void closingDuringTheCountdownAndReopeningStartsAfresh() {
        dialog->setAccount(QStringLiteral("ann"));
        dialog->sendCode();
        QTRY_COMPARE(dialog->remainingSeconds(), 60);
        // One tick leaves 59 seconds and queues the next tick, which is still pending when the
        // dialog closes.
        timer.fire();
        dialog->close();
        QVERIFY(!dialog->open());
        QVERIFY(!page->contains(dialog.get()));
        dialog->show();
        QVERIFY(dialog->sendCodeEnabled());
        QCOMPARE(dialog->account(), QString());
        QCOMPARE(dialog->sendCodeText(), tr_("auth.send_code"));
        // The old countdown's tick finds its token gone and changes nothing.
        QVERIFY(timer.fire());
        QVERIFY(dialog->sendCodeEnabled());
        QCOMPARE(dialog->remainingSeconds(), 0);
        QVERIFY(timer.pending.empty());
        dialog->setAccount(QStringLiteral("ann"));
        dialog->sendCode();
        QTRY_COMPARE(auth->sends.load(), 2);  // a code may be asked for again at once
    }

    void failuresReportTheServiceMessageAndKeepTheFields() {
        auth->send_results.push_back({false, "频率过高"});
        dialog->setAccount(QStringLiteral("ann"));
        dialog->sendCode();
        QTRY_VERIFY(dialog->errorVisible());
        QCOMPARE(dialog->errorText(), tr_("auth.send_code_failed", {{"error", "频率过高"}}));
        // A failed request starts no countdown, so the button can be used again at once.
        QVERIFY(dialog->sendCodeEnabled());
        QCOMPARE(dialog->sendCodeText(), tr_("auth.send_code"));

        auth->login_results.push_back({false, "验证码错误"});
        dialog->setCode(QStringLiteral("123456"));
        dialog->login();
        QVERIFY(!dialog->loginEnabled());
        QVERIFY(dialog->loginBusy());
        // A new attempt hides the previous error right away, before the service has answered.
        QVERIFY(!dialog->errorVisible());
        QTRY_VERIFY(dialog->loginEnabled());
        QCOMPARE(dialog->errorText(), tr_("auth.login_failed", {{"error", "验证码错误"}}));
        QVERIFY(dialog->open());
        QCOMPARE(dialog->account(), QStringLiteral("ann"));
        QCOMPARE(dialog->code(), QStringLiteral("123456"));
        QCOMPARE(successes, 0);

        // An exception from the service is reported like a refusal, with its what() text in the
        // place of the service's message.
        auth->login_throws = true;
        dialog->login();
        QTRY_COMPARE(dialog->errorText(), tr_("auth.login_failed", {{"error", "boom"}}));
    }

    void successClosesBeforeTheCallback() {
        // The spy is made after init() has already called show(), so the signal must arrive later,
        // through the event loop.
        QSignalSpy focus(dialog.get(), &LoginDialog::focusAccount);
        QTRY_COMPARE(focus.count(), 1);
        dialog->setAccount(QStringLiteral("ann"));
        dialog->setCode(QStringLiteral("1"));
        dialog->login();
        QTRY_COMPARE(successes, 1);
        QVERIFY(!open_at_success);
        QVERIFY(!dialog->open());
        dialog->show();
        dialog->show();  // open: nothing happens
        // A second overlay here would mean that show() on an open dialog had added it to the page
        // again.
        QCOMPARE(page->overlay_count(), 1);
    }

    void aDestroyedDialogIsNeverCalled() {
        dialog->setAccount(QStringLiteral("ann"));
        dialog->sendCode();
        dialog.reset();  // the answer is still on its way
        QTest::qWait(50);
        QCOMPARE(auth->sends.load(), 1);
        QCOMPARE(page->overlay_count(), 0);
        // An empty queue shows that the late answer started no countdown for the destroyed dialog.
        QVERIFY(!timer.fire());
    }

    void userBarShowsItsTwoAreas() {
        int logins = 0, logouts = 0;
        UserInfoBar bar([&]() { ++logins; }, [&]() { ++logouts; });
        QVERIFY(!bar.signedIn());
        QCOMPARE(bar.loginText(), tr_("auth.click_to_login"));
        struct Case { bool in; const char* name; bool shown; };
        // Signed in takes both the flag and a name: the flag with an empty name counts as signed
        // out, and so does a name without the flag. The last case leaves the bar signed out for
        // the click that follows.
        const Case cases[] = {{true, "Ann", true}, {true, "", false}, {false, "Ann", false}};
        for (const auto& c : cases) {
            bar.update_user_area(c.in, c.name);
            QCOMPARE(bar.signedIn(), c.shown);
            QCOMPARE(bar.displayName(), c.shown ? QString::fromUtf8(c.name) : QString());
        }
        bar.click();
        QCOMPARE(logins, 1);
        bar.update_user_area(true, "Ann");
        QVERIFY(!bar.logoutVisible());  // made hidden, shown while the pointer is over the row
        bar.setHovered(true);
        QVERIFY(bar.logoutVisible());
        // Signed in, a click on the row asks for no login, so logins stays at 1; only the logout
        // button acts.
        bar.click();
        bar.logoutClick();
        QCOMPARE(logins, 1);
        QCOMPARE(logouts, 1);
        QCOMPARE(bar.redraws(), 0);  // not on a page: never redrawn
        bar.set_on_page(true);
        bar.update_user_area(false);
        QCOMPARE(bar.redraws(), 1);
    }

    void userBarFollowsTheLanguageWhileItLives() {
        I18n& i18n = I18n::instance();
        const std::string before = i18n.get_current_config_lang();
        // Compared as a difference, since other objects in the process may be observing as well.
        const std::size_t observers = i18n.observer_count();
        {
            UserInfoBar bar;
            QCOMPARE(i18n.observer_count(), observers + 1);
            bar.set_on_page(true);
            // Two switches in a row make sure that at least one is a real change, whichever
            // language was set before.
            QVERIFY(i18n.set_language("en-US", false));
            QVERIFY(i18n.set_language("zh-CN", false));
            QCOMPARE(bar.loginText(), QStringLiteral("点击登录"));
            QVERIFY(bar.redraws() >= 1);
        }
        QCOMPARE(i18n.observer_count(), observers);  // a destroyed bar leaves no observer behind
        i18n.set_language(before.empty() ? "zh-CN" : before, false);
    }
};

TOVALIN_GUI_TEST_MAIN(LoginDialogTest)
#include "login_dialog_qtest.moc"
