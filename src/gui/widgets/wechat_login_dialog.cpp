/*
 * Shows a QR code for signing in and follows the login until it is confirmed, expired or given up.
 * show() creates a Task and starts login_task() on the executor; that retries attempt(), which
 * fetches a code and polls its status. The coroutines never touch the dialog directly: they hand
 * each visible change to Task::ui(), which runs it on the GUI thread and drops it if the task is
 * no longer current. close() marks the task first and then cancels it on its loop.
 */
#include "gui/widgets/wechat_login_dialog.h"

#include <atomic>
#include <exception>
#include <utility>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QMetaObject>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <qrencode.h>

#include "gui/i18n/i18n.h"
#include "gui/modules/qt_json.h"
#include "middleware/config/config_records.h"
#include "utils/logger.h"
#include "utils/text.h"
#include "weixin_sdk/auth/qr_login.h"

namespace tovalin::gui {

namespace asio = boost::asio;

namespace {

auto wechat_login_log() { return tovalin::get_logger("gui.wechat_login_dialog"); }

const QString kGrey = QStringLiteral("#cccccc");
const QString kRed = QStringLiteral("#ff6b6b");
const QString kYellow = QStringLiteral("#ffd93d");
const QString kGreen = QStringLiteral("#6bcf7f");
const QString kBlue = QStringLiteral("#3b82f6");

// Cancelling the coroutine ends the wait with operation_aborted, which use_awaitable throws;
// is_cancellation() recognises that. The cast turns fractional seconds into the clock's whole
// ticks, so 0.5 does not become 0.
asio::awaitable<void> timer_sleep(double seconds) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(seconds)));
    co_await timer.async_wait(asio::use_awaitable);
}

// Only an aborted Boost operation counts. Other errors, network ones included, are failures that
// login_task() may retry.
bool is_cancellation(const std::exception& e) {
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system && system->code() == asio::error::operation_aborted;
}

}  // namespace

// What the login task shares with the dialog. The signal is emitted on the task's loop only; `closed`
// is set on the GUI thread by close() and read there before any result is applied.
struct WechatLoginDialog::Task : std::enable_shared_from_this<WechatLoginDialog::Task> {
    // The address and the sleep function are copied from the dialog's options, so the coroutine
    // needs no access to a GUI object from its loop.
    std::string base_url;
    Sleep sleep;
    asio::cancellation_signal cancel;
    // Atomic because login_task() and attempt() also read it, on the executor's side.
    std::atomic<bool> closed{false};
    // Turns null when the dialog is destroyed; it is dereferenced on the GUI thread only.
    QPointer<WechatLoginDialog> dialog;

    // Runs `fn` on the GUI thread while this task is still the dialog's current, open one.
    template <typename Fn>
    void ui(Fn fn) {
        // The application object is the context because the dialog may already be gone when this
        // is posted. Calls are queued, so status changes apply in the order the task made them.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self = shared_from_this(), guard = dialog, fn = std::move(fn)]() mutable {
                // Drops the call if the dialog was destroyed, the task was closed, or a later
                // show() put another task in its place. The guard has to come first, as task_ is
                // read through it. Closing happens on this same thread, so it cannot slip in
                // between the test and `fn`.
                if (!guard || self->closed || guard->task_ != self) return;
                fn(*guard);
            },
            Qt::QueuedConnection);
    }
};

WechatLoginDialog::WechatLoginDialog(DialogPage* page, Callback on_login_success, Callback on_login_failed,
                                     bool is_relogin, asio::any_io_executor executor, QObject* parent, Options options)
    : QObject(parent),
      page_(page),
      on_login_success_(std::move(on_login_success)),
      on_login_failed_(std::move(on_login_failed)),
      is_relogin_(is_relogin),
      executor_(std::move(executor)),
      options_(std::move(options)) {
    // An empty address stands for the default one.
    if (options_.base_url.empty()) options_.base_url = std::string(config::kWechatDefaultBaseUrl);
    reset_look();
}

WechatLoginDialog::~WechatLoginDialog() {
    // The owner closes the dialog while the loop runs; this may run after the loop is gone (a child of
    // the window), so it only marks the task, which then ends at its next step and applies nothing.
    if (task_) task_->closed = true;
    if (page_) page_->remove(this);
}

QString WechatLoginDialog::title() const {
    return is_relogin_ ? qstr(t("wechat_login.relogin_title")) : qstr(t("wechat_login.title"));
}

QString WechatLoginDialog::validityText() const { return qstr(t("wechat_login.valid")); }

// Puts the dialog back into its fetching state, so that a reopened one does not show the last code
// or error. It only sets fields; update_page() makes the change visible.
void WechatLoginDialog::reset_look() {
    status_text_ = qstr(t("wechat_login.fetching"));
    status_color_ = kGrey;
    qr_source_ = blank_image();
    qr_visible_ = false;
    ring_visible_ = true;
    validity_visible_ = true;
}

void WechatLoginDialog::set_status(const QString& text, const QString& color) {
    status_text_ = text;
    // An empty colour keeps the present one.
    if (!color.isEmpty()) status_color_ = color;
}

void WechatLoginDialog::update_page() {
    Q_EMIT stateChanged();
    if (page_) page_->update();
}

// One transparent pixel as a PNG data URL, which gives the image a valid source before a code
// arrives. It is built once, on first use.
QString WechatLoginDialog::blank_image() {
    static const QString blank = [] {
        QImage image(1, 1, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(buffer.data().toBase64());
    }();
    return blank;
}

// Draws each module as a 10 by 10 pixel square inside a border two modules wide. A code of 21
// modules gives (21 + 4) * 10 = 250 pixels a side, and its first module covers pixels 20 to 29. It
// throws on failure, which attempt() lets through, so login_task() counts it as a failed attempt.
QString WechatLoginDialog::qr_data_url(const std::string& text) {
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(text.c_str(), 1, QR_ECLEVEL_L, QR_MODE_8, 1), QRcode_free);
    // libqrencode returns null for text it cannot encode, for instance when it is too long for a
    // QR code.
    if (!code) throw std::runtime_error("cannot encode the QR code (" + std::to_string(utils::cp_length(text)) + " characters)");
    constexpr int kScale = 10;
    constexpr int kBorder = 2;
    const int modules = code->width + 2 * kBorder;
    QImage image(modules * kScale, modules * kScale, QImage::Format_Grayscale8);
    // White first: the loops paint only the dark modules, and the border keeps this fill.
    image.fill(255);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // Only the lowest bit of a module byte is its colour; libqrencode uses the others for
            // its own marks.
            if ((code->data[y * code->width + x] & 1) == 0) continue;
            for (int dy = 0; dy < kScale; ++dy) {
                // Rows are fetched one by one because QImage pads them to 4 bytes: 250 pixels take
                // 252 bytes.
                uchar* line = image.scanLine((y + kBorder) * kScale + dy);
                std::fill(line + (x + kBorder) * kScale, line + (x + kBorder + 1) * kScale, uchar(0));
            }
        }
    }
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) throw std::runtime_error("cannot write the QR code as PNG");
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(buffer.data().toBase64());
}

void WechatLoginDialog::show() {
    // A second call while open does nothing, so an open dialog never gets two tasks.
    if (open_) return;
    open_ = true;
    reset_look();
    if (page_ && !page_->contains(this)) page_->append(this);
    Q_EMIT openChanged();
    update_page();

    // A new Task each time, since a closed one may still be winding down on the loop; ui() tells
    // them apart by comparing with task_.
    auto task = std::make_shared<Task>();
    task->base_url = options_.base_url;
    task->sleep = options_.sleep ? options_.sleep : Sleep(timer_sleep);
    task->dialog = this;
    task_ = task;
    ++tasks_started_;
    // Raised before the coroutine is posted and lowered in its completion handler. The handler
    // holds its own copy of the pointer, so it can count down after the dialog is gone.
    ++*tasks_running_;
    // Starting the coroutine from the loop connects the cancellation slot in the place where
    // close() later emits the signal.
    asio::post(executor_, [task, executor = executor_, running = tasks_running_]() {
        asio::co_spawn(executor, login_task(task),
                       asio::bind_cancellation_slot(task->cancel.slot(), [running](std::exception_ptr failure) {
                           --*running;
                           if (!failure) return;
                           try {
                               std::rethrow_exception(failure);
                           } catch (const std::exception& e) {
                               // Cancellation is the normal outcome of close(), so it is not
                               // logged as an error.
                               if (!is_cancellation(e)) wechat_login_log()->error("[WechatLoginDialog] Login task error: {}", e.what());
                           }
                       }));
    });
}

void WechatLoginDialog::close() {
    wechat_login_log()->info("[WechatLoginDialog] Closing dialog");
    open_ = false;
    if (task_) {
        // Set before the cancellation is posted: updates already queued for the GUI are dropped
        // from now on, however late the loop gets to the signal.
        task_->closed = true;
        // The signal belongs to the task's loop: it is emitted there, which also abandons a pending poll.
        asio::post(executor_, [task = task_]() { task->cancel.emit(asio::cancellation_type::all); });
        // The posted lambda holds its own reference, so the signal outlives this reset.
        task_.reset();
    }
    if (page_ && page_->contains(this)) {
        page_->remove(this);
        wechat_login_log()->info("[WechatLoginDialog] Dialog popped from page");
    }
    Q_EMIT openChanged();
    if (page_) page_->update();
}

// ---- the login task (on the loop) -------------------------------------------------------------------------

asio::awaitable<void> WechatLoginDialog::login_task(std::shared_ptr<Task> task) {
    int failed = 0;
    while (failed < MAX_ATTEMPTS && !task->closed) {
        // Kept outside the handler because C++ forbids co_await inside a catch block, and the
        // pause before the next attempt has to come after it.
        std::string error;
        try {
            // A normal return means the login is settled: confirmed, without a token, expired or
            // closed. None of these is retried; only an exception leads to another attempt.
            co_await attempt(task);
            co_return;
        } catch (const std::exception& e) {
            // The second test covers errors of another type that surface while the dialog is being
            // closed.
            if (is_cancellation(e) || task->closed) {
                wechat_login_log()->info("[WechatLoginDialog] Login cancelled");
                co_return;
            }
            error = e.what();
        }
        ++failed;
        wechat_login_log()->error("[WechatLoginDialog] Attempt {} failed: {}", failed, error);
        if (failed >= MAX_ATTEMPTS) {
            task->ui([error](WechatLoginDialog& self) {
                // The status line gets a shortened error, while the callback below receives the
                // full text.
                self.set_status(qstr(t("wechat_login.fetch_failed", std::nullopt, {{"error", utils::cp_cut(error, 25)}})), kRed);
                self.ring_visible_ = false;
                self.update_page();
                if (self.on_login_failed_) self.on_login_failed_(error);
            });
            co_return;
        }
        task->ui([failed](WechatLoginDialog& self) {
            self.set_status(qstr(t("wechat_login.retrying", std::nullopt, {{"attempt", failed}, {"attempts", MAX_ATTEMPTS}})));
            self.update_page();
        });
        try {
            // A close during the pause makes this throw, which ends the task without a further
            // attempt.
            co_await task->sleep(RETRY_PAUSE_SECONDS);
        } catch (...) {
            wechat_login_log()->info("[WechatLoginDialog] Login cancelled");
            co_return;
        }
    }
}

// One full try: fetches a code, shows it and polls until the login is settled. It returns when
// there is nothing left to retry and throws when login_task() should decide. The task is taken by
// value, so the coroutine keeps it alive.
asio::awaitable<void> WechatLoginDialog::attempt(std::shared_ptr<Task> task) {
    weixin::QRLoginOptions options;
    options.sleep = task->sleep;
    weixin::QRLoginManager manager(task->base_url, options);
    // Closed however the attempt ends, cancellation included.
    struct CloseOnExit {
        // Declared after the manager and therefore destroyed before it, so the reference is still
        // good when close() runs.
        weixin::QRLoginManager& m;
        ~CloseOnExit() { m.close(); }
    } close_on_exit{manager};

    task->ui([](WechatLoginDialog& self) {
        self.set_status(qstr(t("wechat_login.fetching")));
        self.update_page();
    });
    const weixin::QRCodeResponse qr = co_await manager.fetch_qr_code();
    const QString image = qr_data_url(qr.qr_url);
    task->ui([image](WechatLoginDialog& self) {
        self.qr_source_ = image;
        self.qr_visible_ = true;
        self.ring_visible_ = false;
        self.set_status(qstr(t("wechat_login.scan")), kBlue);
        self.update_page();
    });

    // The destructor sets `closed` without emitting the cancellation signal; this test between
    // polls is what then ends the task.
    while (!task->closed) {
        std::pair<weixin::LoginStatus, std::optional<nlohmann::ordered_json>> answer;
        // Carries the failure out of the catch block, where the pause could not be awaited.
        bool poll_failed = false;
        try {
            answer = co_await manager.poll_status(qr.ticket);
        } catch (const std::exception& e) {
            // Rethrown to login_task(), which sees the same condition and stops without retrying.
            if (is_cancellation(e) || task->closed) throw;
            // Poll failures never count as failed attempts.
            wechat_login_log()->error("[WechatLoginDialog] Poll error: {}", e.what());
            poll_failed = true;
        }
        if (poll_failed) {
            // The pause keeps a server that fails at once from being asked in a tight loop.
            co_await task->sleep(POLL_ERROR_PAUSE_SECONDS);
            // Skips the switch, because `answer` holds no real status after a failed poll.
            continue;
        }
        switch (answer.first) {
            case weixin::LoginStatus::WAIT:
                task->ui([](WechatLoginDialog& self) {
                    self.set_status(qstr(t("wechat_login.waiting")));
                    self.update_page();
                });
                // Leaves only the switch; the loop goes on to the next poll.
                break;
            case weixin::LoginStatus::SCANNED:
                task->ui([](WechatLoginDialog& self) {
                    self.set_status(qstr(t("wechat_login.scanned")), kYellow);
                    self.update_page();
                });
                break;
            case weixin::LoginStatus::EXPIRED:
                // Not replaced: the user closes the dialog and opens it again for a new code.
                task->ui([](WechatLoginDialog& self) {
                    // The dialog stays open and neither callback is called.
                    self.set_status(qstr(t("wechat_login.expired")), kRed);
                    self.validity_visible_ = false;
                    self.update_page();
                });
                co_return;
            case weixin::LoginStatus::CONFIRMED: {
                std::string token;
                // Without a string here the token stays empty and the branch below reports it.
                // Calling get() on another type would throw, and login_task() would then start
                // over with a new code.
                if (answer.second && answer.second->contains("bot_token") && (*answer.second)["bot_token"].is_string()) {
                    token = (*answer.second)["bot_token"].get<std::string>();
                }
                if (token.empty()) {
                    task->ui([](WechatLoginDialog& self) {
                        self.set_status(qstr(t("wechat_login.no_token")), kRed);
                        self.update_page();
                        // Called last, once the dialog shows the reason; the dialog stays open.
                        if (self.on_login_failed_) self.on_login_failed_(t("wechat_login.no_token_reason"));
                    });
                    co_return;
                }
                task->ui([](WechatLoginDialog& self) {
                    self.set_status(qstr(t("wechat_login.done")), kGreen);
                    self.validity_visible_ = false;
                    self.update_page();
                });
                // A close during this pause cancels the task here: the token is dropped.
                co_await task->sleep(SUCCESS_PAUSE_SECONDS);
                task->ui([token](WechatLoginDialog& self) {
                    // Copied because the callback may lead to the dialog being destroyed, and the
                    // function must outlive its own call. Closing first means the callback finds
                    // the page without this dialog.
                    Callback on_success = self.on_login_success_;
                    self.close();
                    if (on_success) on_success(token);
                });
                co_return;
            }
            case weixin::LoginStatus::UNKNOWN:
                continue;  // nothing changes; poll again
        }
    }
}

}  // namespace tovalin::gui
