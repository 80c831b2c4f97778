// The WeChat QR login dialog against the fake bot server on 127.0.0.1, its task on a real agent loop,
// every pause injected (recorded, and over in a millisecond unless a test holds it): the poll table,
// the confirmation with and without a token, an expired code, three failed fetches, a failing status
// route that must not spin, closing during a held poll and during the pause after success, and the
// QR image read back with zbarimg.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QImage>
#include <QtTest/QtTest>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gui/i18n/i18n.h"
#include "gui/modules/agent_thread.h"
#include "gui/modules/dialog_page.h"
#include "gui/modules/qt_json.h"
#include "gui/widgets/wechat_login_dialog.h"
#include "support/fake_weixin_server.h"
#include "support/gui_test_main.h"
#include "utils/text.h"

using namespace tovalin;
using namespace tovalin::gui;
using test::FakeWeixinServer;
using test::WeixinReply;
namespace fs = std::filesystem;

namespace {

// The pauses the task asked for. The one-second pause after a success lasts ten seconds here, so a
// test can close the dialog during it; every other pause is over at once.
struct Pauses {
    // The pauses are recorded on the agent loop while the test counts them from its own thread.
    std::mutex mutex;
    // The seconds the task asked for, in order, not the time that was really waited.
    std::vector<double> asked;
    // Pauses that ended with an exception, as happens when the task is cancelled while it waits.
    int aborted = 0;

    // Compares doubles exactly, which works because the tests ask for whole values such as 1.0 and
    // 2.0.
    std::size_t count(double seconds) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(asked.begin(), asked.end(), seconds));
    }
};

// Holds all that one dialog needs. The dialog is declared after the loop, the server, the page and
// the pauses it uses, so it is destroyed before them.
struct Harness {
    Harness() {
        page.set_size(1000, 700);
        // Held unless a test queues answers: a long poll with nothing new.
        server.route(FakeWeixinServer::kGetQrcodeStatus, [](const test::WeixinRequest&) { return WeixinReply::held(); });
        WechatLoginDialog::Options options;
        options.base_url = server.base_url();
        // The sleep function keeps its own share of the record and does not go through the
        // harness.
        auto pauses_ptr = pauses;
        options.sleep = [pauses_ptr](double seconds) -> boost::asio::awaitable<void> {
            {
                // The lock ends with this block, before the first co_await. Held across the wait,
                // it would block count() for as long as the pause lasts.
                std::lock_guard lock(pauses_ptr->mutex);
                pauses_ptr->asked.push_back(seconds);
            }
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            // Only a pause of exactly 1.0 is stretched to ten seconds. The 2.0 seconds asked for
            // after a failure take one millisecond.
            timer.expires_after(seconds == 1.0 ? std::chrono::milliseconds(10000) : std::chrono::milliseconds(1));
            try {
                co_await timer.async_wait(boost::asio::use_awaitable);
            } catch (...) {
                // Cancelling the task makes the wait throw. The pause is counted and the exception
                // passed on, so that the task still unwinds as it would without the counter.
                std::lock_guard lock(pauses_ptr->mutex);
                ++pauses_ptr->aborted;
                throw;
            }
        };
        dialog = std::make_unique<WechatLoginDialog>(
            &page, [this](const std::string& token) { calls << "success:" + qstr(token); },
            [this](const std::string& error) { calls << "failed:" + qstr(error); }, false, loop.executor(), nullptr,
            options);
        // The signal also comes when something other than the status changes. A line equal to the
        // last one is skipped, so the list holds only real changes of text or colour.
        QObject::connect(dialog.get(), &WechatLoginDialog::stateChanged, [this]() {
            const QString line = dialog->statusText() + " " + dialog->statusColor();
            if (statuses.isEmpty() || statuses.back() != line) statuses << line;
        });
    }
    // Gives the task up to 500 waits of 10 ms, five seconds in all, to end. The waits run the
    // event loop, so work queued for this thread still gets done.
    ~Harness() {
        if (dialog && dialog->open()) dialog->close();
        // The task ends on the loop (its request cancelled) before the loop goes.
        for (int i = 0; dialog && dialog->tasks_running() > 0 && i < 500; ++i) QTest::qWait(10);
        loop.stop();
    }

    AgentThread loop;
    FakeWeixinServer server;
    DialogPage page{nullptr};
    std::shared_ptr<Pauses> pauses = std::make_shared<Pauses>();
    std::unique_ptr<WechatLoginDialog> dialog;
    // The callbacks in the order they came, each as "success:" or "failed:" followed by its text.
    QStringList calls;
    QStringList statuses;
};

// Writes the image to a file, has zbarimg read it, and returns the text without its line ends. A
// wrong prefix gives a marker and a missing tool an empty string, so both make the caller's
// comparison fail.
std::string zbar_decode(const QString& data_url) {
    const QString prefix = QStringLiteral("data:image/png;base64,");
    if (!data_url.startsWith(prefix)) return "<not a PNG data address>";
    const QByteArray png = QByteArray::fromBase64(data_url.mid(prefix.size()).toLatin1());
    // The process id keeps test programs that run side by side from sharing a file.
    const fs::path file = fs::temp_directory_path() / ("tovalin-qr-" + std::to_string(::getpid()) + ".png");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // zbarimg opens the file.
    std::ofstream(file, std::ios::binary).write(png.constData(), png.size());
    std::string out;
    if (FILE* pipe = ::popen(("zbarimg --raw -q '" + file.string() + "'").c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    fs::remove(file);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace

// A test queues the server's answers before show(), because show() starts the task at once.
// Results come back through the event loop, so they are awaited with QTRY macros, while checks
// made directly after show() still see the starting state. Where nothing more may happen, a wait
// of 50 ms gives a wrong callback or request the time to appear before the check.
class WechatLoginDialogTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The dialog is read in the Chinese window, whose texts these are.
    void init() { QVERIFY(tovalin::gui::set_language("zh-CN", false)); }
    void cleanup() { QVERIFY(tovalin::gui::set_language("en-US", false)); }

    void qrImageDecodesBackToTheAddress() {
        for (const std::string& text : {std::string("hi"), std::string("https://liteapp.example.org/q/7GiQu1?qrcode=ab%20cd&bot_type=3"),
                                       std::string(300, 'x')}) {
            const QString url = WechatLoginDialog::qr_data_url(text);
            QCOMPARE(zbar_decode(url), text);
            // 22 is the length of the prefix "data:image/png;base64,", so only the encoded bytes
            // are left.
            const QImage image = QImage::fromData(QByteArray::fromBase64(url.mid(22).toLatin1()), "PNG");
            // Version 1 (21 modules) for a short text, a border of 2 modules, 10 pixels each.
            if (text == "hi") QCOMPARE(image.size(), QSize(250, 250));
            // A longer text needs a larger code, but each module stays 10 pixels wide, so the
            // width remains a multiple of 10.
            QCOMPARE(image.width() % 10, 0);
            // The border is 2 modules or 20 pixels wide. Pixel 5 lies inside it, and pixel 25 in
            // the first module of the code itself.
            QCOMPARE(image.pixelColor(5, 5), QColor(Qt::white));
            QCOMPARE(image.pixelColor(25, 25), QColor(Qt::black));  // the finder pattern's corner
        }
        QVERIFY(WechatLoginDialog::blank_image().startsWith("data:image/png;base64,"));
    }

    void pollTableThenConfirmation() {
        Harness h;
        h.server.reply_qr_status("wait");
        h.server.reply_qr_status("scaned");
        // A status the dialog does not know changes nothing and does not stop the polling: the
        // list of status lines below has no entry for it.
        h.server.reply_qr_status("something-new");
        // Going back to "wait" after a scan restores the waiting text but keeps the yellow, so
        // that line appears twice with different colours.
        h.server.reply_qr_status("wait");
        h.server.reply_qr_status("confirmed", {{"bot_token", "bot-tok-9"}, {"ilink_bot_id", "b1"}});
        QCOMPARE(h.dialog->title(), QStringLiteral("微信扫码登录"));
        h.dialog->show();
        QVERIFY(h.dialog->open());
        QVERIFY(h.dialog->ringVisible() && !h.dialog->qrVisible());
        QTRY_COMPARE(h.dialog->statusText(), QStringLiteral("登录成功！"));
        QVERIFY(!h.dialog->validityVisible());
        QVERIFY(h.dialog->qrVisible() && !h.dialog->ringVisible());
        // The image holds the address the server gave out, while the polls carry only the ticket,
        // as the last check shows.
        QCOMPARE(zbar_decode(h.dialog->qrSource()), h.server.url("/qr/qr-ticket-1"));
        QCOMPARE(h.statuses, (QStringList{"正在获取二维码... #cccccc", "请使用微信扫描二维码 #3b82f6", "等待扫码... #3b82f6",
                                         "已扫码，请在手机上确认 #ffd93d", "等待扫码... #ffd93d", "登录成功！ #6bcf7f"}));
        QVERIFY(h.calls.isEmpty());  // the token comes after the one-second pause
        QCOMPARE(h.server.requests(FakeWeixinServer::kGetQrcodeStatus).back().query("qrcode").value_or(""),
                 std::string("qr-ticket-1"));
    }

    void successClosesThenHandsTheTokenOver() {
        Harness h;
        // Here the pause after the success is short.
        h.server.reply_qr_status("confirmed", {{"bot_token", "bot-tok-1"}});
        WechatLoginDialog::Options options;
        options.base_url = h.server.base_url();
        QStringList calls;
        // Notes whether the dialog is still open at the moment the token arrives. The "0" expected
        // below proves that it closed first.
        WechatLoginDialog dialog(&h.page, [&](const std::string& t) { calls << "success:" + qstr(t) << QString::number(dialog.open()); },
                                 [&](const std::string& e) { calls << "failed:" + qstr(e); }, true, h.loop.executor(),
                                 nullptr, options);
        QCOMPARE(dialog.title(), QStringLiteral("微信重新登录"));
        dialog.show();
        QVERIFY(h.page.wechatLoginDialog() == &dialog);
        // No sleep function was passed in, so the dialog uses its own pause here, and the time
        // limit has to leave room for it.
        QTRY_COMPARE_WITH_TIMEOUT(calls, (QStringList{"success:bot-tok-1", "0"}), 5000);
        QVERIFY(h.page.wechatLoginDialog() == nullptr);
    }

    void confirmedWithoutTokenAndExpiredCode() {
        {
            Harness h;
            // Confirmed, but with no bot_token among the fields. That counts as a failure and is
            // reported once, and the dialog stays open with its message.
            h.server.reply_qr_status("confirmed", {{"ilink_bot_id", "b1"}});
            h.dialog->show();
            QTRY_COMPARE(h.calls, QStringList{"failed:未获取到token"});
            QCOMPARE(h.dialog->statusText(), QStringLiteral("登录失败：未获取到token"));
            QCOMPARE(h.dialog->statusColor(), QStringLiteral("#ff6b6b"));
            QVERIFY(h.dialog->open() && h.dialog->qrVisible());
        }
        {
            Harness h;
            h.server.reply_qr_status("expired");
            h.dialog->show();
            QTRY_COMPARE(h.dialog->statusText(), QStringLiteral("二维码已过期，请关闭后重新登录"));
            QVERIFY(!h.dialog->validityVisible());
            // Enough time for a wrong second fetch or poll to show up, since the injected pauses
            // last only a millisecond.
            QTest::qWait(50);
            // Not replaced: one code, one poll, no callback.
            QCOMPARE(h.server.request_count(FakeWeixinServer::kGetBotQrcode), 1u);
            QCOMPARE(h.server.request_count(FakeWeixinServer::kGetQrcodeStatus), 1u);
            QVERIFY(h.calls.isEmpty());
            QVERIFY(h.dialog->open());
        }
    }

    void threeFailedFetchesReportOnce() {
        Harness h;
        h.server.route(FakeWeixinServer::kGetBotQrcode,
                       [](const test::WeixinRequest&) { return WeixinReply::text("down for maintenance", 503); });
        h.dialog->show();
        QTRY_COMPARE(h.calls.size(), 1);
        QVERIFY2(h.calls[0].startsWith("failed:HTTP 503"), qPrintable(h.calls[0]));
        // Skips the seven characters of "failed:" to get the error itself. The callback receives
        // it in full, while the status line shows a version cut with 25 as the limit.
        const std::string error = sstr(h.calls[0].mid(7));
        QCOMPARE(h.dialog->statusText(), qstr("获取失败: " + utils::cp_cut(error, 25)));
        QCOMPARE(h.dialog->statusColor(), QStringLiteral("#ff6b6b"));
        QVERIFY(!h.dialog->ringVisible());
        QVERIFY(h.statuses.contains("重试中...(1/3) #cccccc"));
        QVERIFY(h.statuses.contains("重试中...(2/3) #cccccc"));
        QCOMPARE(h.server.request_count(FakeWeixinServer::kGetBotQrcode), 3u);
        // Three attempts have two pauses between them; after the last one the dialog gives up
        // without waiting again.
        QCOMPARE(h.pauses->count(2.0), 2u);
        QTest::qWait(50);
        QCOMPARE(h.calls.size(), 1);
    }

    void failingStatusRouteDoesNotSpin() {
        Harness h;
        h.server.route(FakeWeixinServer::kGetQrcodeStatus,
                       [](const test::WeixinRequest&) { return WeixinReply::text("bad gateway", 502); });
        h.dialog->show();
        // Getting to six polls shows that the dialog goes on after a failed poll and does not stop
        // at three, as it does for the fetch.
        QVERIFY(h.server.wait_for_requests(6, FakeWeixinServer::kGetQrcodeStatus));
        h.dialog->close();
        QTest::qWait(50);
        // Counted after the dialog has closed and settled. The check allows one poll more than
        // pauses, because closing may cut off the last poll before its pause is asked for: 6 polls
        // with 5 pauses still pass.
        const auto polls = h.server.request_count(FakeWeixinServer::kGetQrcodeStatus);
        // One pause after every failed poll; poll failures are not failed attempts.
        QVERIFY2(polls <= h.pauses->count(2.0) + 1, qPrintable(QStringLiteral("%1 polls, %2 pauses").arg(polls).arg(h.pauses->count(2.0))));
        QCOMPARE(h.server.request_count(FakeWeixinServer::kGetBotQrcode), 1u);
        // The retry text belongs to failed fetches and must not appear when only the polls fail.
        QVERIFY(!h.statuses.join("|").contains("重试中"));
        QVERIFY(h.calls.isEmpty());
    }

    void closeDuringHeldPollAbandonsIt() {
        Harness h;
        h.dialog->show();
        // Waits until the poll has reached the server, so that closing really interrupts an open
        // request.
        QVERIFY(h.server.wait_for_requests(1, FakeWeixinServer::kGetQrcodeStatus));
        h.dialog->close();
        QVERIFY(!h.dialog->open());
        // The server has to see the connection go, which shows that the request was dropped and
        // not left to run out behind a closed dialog.
        QVERIFY(h.server.wait_for_client_closes(1, std::chrono::seconds(5)));
        QTRY_COMPARE(h.dialog->tasks_running(), 0);
        QTest::qWait(50);
        QVERIFY(h.calls.isEmpty());
        QCOMPARE(h.server.request_count(FakeWeixinServer::kGetQrcodeStatus), 1u);
    }

    void closeDuringTheSuccessPauseDropsTheToken() {
        Harness h;
        h.server.reply_qr_status("confirmed", {{"bot_token", "bot-tok-2"}});
        h.dialog->show();
        QTRY_COMPARE(h.dialog->statusText(), QStringLiteral("登录成功！"));
        // The status text may change before the pause has begun. Waiting for the recorded 1.0
        // makes sure that close() falls into the pause.
        QTRY_COMPARE(h.pauses->count(1.0), 1u);
        h.dialog->close();
        // The pause must end by being cancelled. Had it run its full length, the token would be
        // handed over after the dialog was closed.
        QTRY_COMPARE(h.pauses->aborted, 1);
        QTest::qWait(50);
        QVERIFY(h.calls.isEmpty());
    }

    void showTwiceStartsOneTaskAndReopeningStartsAfresh() {
        Harness h;
        h.server.reply_qr_status("expired");
        h.dialog->show();
        // A second show() on an open dialog starts nothing: the task count stays at 1 and only one
        // code is fetched.
        h.dialog->show();
        QCOMPARE(h.dialog->tasks_started(), 1);
        QTRY_COMPARE(h.dialog->statusText(), QStringLiteral("二维码已过期，请关闭后重新登录"));
        QCOMPARE(h.server.request_count(FakeWeixinServer::kGetBotQrcode), 1u);

        h.dialog->close();
        // Reopening starts a second task and clears what the expired run left: the first status
        // text, the validity note and the ring are back and the old code is hidden.
        h.dialog->show();
        QCOMPARE(h.dialog->tasks_started(), 2);
        QCOMPARE(h.dialog->statusText(), QStringLiteral("正在获取二维码..."));
        QVERIFY(h.dialog->validityVisible() && h.dialog->ringVisible() && !h.dialog->qrVisible());
        QTRY_COMPARE(h.server.request_count(FakeWeixinServer::kGetBotQrcode), 2u);
    }
};

TOVALIN_GUI_TEST_MAIN(WechatLoginDialogTest)

#include "wechat_login_dialog_qtest.moc"
