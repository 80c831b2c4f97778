// The window's dialog layer over the real dialog objects: a dialog object may be destroyed while its
// view is shown (the window replaces its settings panel on each opening), and the view lets go of it
// without touching it again.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <QQuickItem>
#include <QSignalSpy>
#include <QQuickView>
#include <QtTest/QtTest>

#include "gui/modules/agent_thread.h"
#include "gui/modules/auth_service.h"
#include "gui/modules/dialog_page.h"
#include "gui/modules/qml_setup.h"
#include "gui/modules/settings_panel.h"
#include "gui/widgets/login_dialog.h"
#include "gui/widgets/market_dialog.h"
#include "gui/widgets/wechat_login_dialog.h"
#include "support/account_env.h"
#include "support/gui_test_main.h"

using namespace tovalin;
using namespace tovalin::gui;

class DialogLayerTest : public QObject {
    Q_OBJECT

    struct Layer {
        Layer() : page(nullptr) {
            page.set_size(1000, 700);
            DialogPage::set_instance(&page);
            add_module_import_path(*view.engine());
            view.setResizeMode(QQuickView::SizeRootObjectToView);
            view.resize(1000, 700);
            view.setSource(QUrl(QStringLiteral("qrc:/Tovalin/Gui/DialogLayer.qml")));
            view.show();
        }
        ~Layer() { DialogPage::set_instance(nullptr); }
        // A few frames, so that loaders, bindings and layouts have run.
        void settle() {
            QVERIFY(QTest::qWaitForWindowExposed(&view));
            QTest::qWait(60);
        }
        DialogPage page;
        QQuickView view;
    };

private Q_SLOTS:
    void aSettingsPanelReplacedWhileShownLeavesTheViewWhole() {
        test::AccountEnv env;
        AgentThread loop;
        Layer layer;
        QCOMPARE(layer.view.status(), QQuickView::Ready);
        const auto make = [&]() {
            return std::make_unique<SettingsPanel>(&layer.page, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr, SettingsEnvironment{&env.config(), nullptr, loop.executor()});
        };
        std::unique_ptr<SettingsPanel> panel;
        for (int opening = 0; opening < 3; ++opening) {
            // As the window does: the new panel is made, then takes the old one's place while it is open.
            auto next = make();
            panel = std::move(next);
            panel->show(opening == 1 ? "im" : "");
            layer.settle();
            QCOMPARE(layer.page.settingsDialog(), panel.get());
        }
        // Closed and destroyed at once, while the closing transition runs, after the folder sizes
        // have arrived; then opened again.
        const auto workspace = env.config().get_workspace_dir();
        for (int i = 0; i < 300; ++i) {
            const auto dir = workspace / ("d" + std::to_string(i / 10));
            std::filesystem::create_directories(dir);
            std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << "some text " << i;
        }
        for (int i = 0; i < 3; ++i) {
            QTRY_COMPARE_WITH_TIMEOUT(panel->pending_background(), 0, 10000);
            panel->_close_dialog();
            panel.reset();
            layer.settle();
            QCOMPARE(layer.page.settingsDialog(), nullptr);
            panel = make();
            panel->show();
            layer.settle();
        }
    }

    void escapeAnswersTheClearCacheConfirmationWithCancel() {
        test::AccountEnv env;
        AgentThread loop;
        Layer layer;
        SettingsPanel panel(&layer.page, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            SettingsEnvironment{&env.config(), nullptr, loop.executor()});
        panel.show();
        layer.settle();
        // It opens on Cancel, which the key that presses the focused button answers (the window's key
        // filter makes Enter such a key as well).
        const auto on_cancel = [&]() {
            return layer.view.activeFocusItem() && layer.view.activeFocusItem()->objectName() == QLatin1String("clearCacheCancel");
        };
        panel._show_delete_confirm_dialog(QStringLiteral("Workspace"));
        QVERIFY(panel.confirmOpen());
        QTRY_VERIFY(on_cancel());
        QTest::keyClick(&layer.view, Qt::Key_Space);
        QTRY_VERIFY(!panel.confirmOpen());
        panel._show_delete_confirm_dialog(QStringLiteral("Workspace"));
        QVERIFY(panel.confirmOpen());
        layer.settle();
        QTRY_VERIFY(on_cancel());
        QTest::keyClick(&layer.view, Qt::Key_Escape);
        QTRY_VERIFY(!panel.confirmOpen());
        // Asked again, it shows again (Escape left its binding whole), and Escape still answers it.
        panel._show_delete_confirm_dialog(QStringLiteral("Workspace"));
        layer.settle();
        QTRY_VERIFY(on_cancel());
        QTest::keyClick(&layer.view, Qt::Key_Escape);
        QTRY_VERIFY(!panel.confirmOpen());
        QVERIFY(std::filesystem::is_directory(env.config().get_workspace_dir()));  // nothing cleared
        QTRY_COMPARE_WITH_TIMEOUT(panel.pending_background(), 0, 10000);
        panel._close_dialog();
        layer.settle();
    }

    // As every other dialog: Escape closes the sign-in dialog and the market, each time they are
    // opened, and an Escape over the market's address form closes that form alone.
    void escapeClosesTheSignInDialogAndTheMarket() {
        test::AccountEnv env("https://account.example.org");
        AgentThread loop;
        AuthService auth(&env.config());
        Layer layer;
        LoginDialog login(&layer.page, &auth, nullptr, loop.executor());
        for (int opening = 0; opening < 2; ++opening) {
            login.show();
            layer.settle();
            QVERIFY(login.open());
            QTest::keyClick(&layer.view, Qt::Key_Escape);
            QTRY_VERIFY(!login.open());
        }

        MarketFactory no_market = []() -> boost::asio::awaitable<std::shared_ptr<MarketService>> {
            throw std::runtime_error("no catalogue in this test");
            co_return nullptr;
        };
        MarkketDialog market(&layer.page, loop.executor(), no_market);
        for (int opening = 0; opening < 2; ++opening) {
            QSignalSpy settled(&market, &MarkketDialog::settled);
            market.show();
            QVERIFY(settled.wait(5000));
            layer.settle();
            QVERIFY(market.open());
            // It opens with the keyboard in its search.
            QTRY_VERIFY(layer.view.activeFocusItem() && layer.view.activeFocusItem()->inherits("QQuickTextInput") &&
                        layer.view.activeFocusItem()->property("placeholderText").toString().size() > 0);
            if (opening == 1) {
                market.openUrlDialog();
                layer.settle();
                QVERIFY(market.urlDialogOpen());
                QTest::keyClick(&layer.view, Qt::Key_Escape);
                QTRY_VERIFY(!market.urlDialogOpen());
                layer.settle();
                QVERIFY(market.open());
            }
            QTest::keyClick(&layer.view, Qt::Key_Escape);
            QTRY_VERIFY(!market.open());
            layer.settle();
        }
    }

    // Escape closes the WeChat QR login as its close button does, each time it is opened.
    void escapeClosesTheWechatLogin() {
        test::AccountEnv env;
        AgentThread loop;
        Layer layer;
        WechatLoginDialog::Options options;
        options.base_url = "http://127.0.0.1:9";  // nothing answers: the code never comes
        options.sleep = [](double) -> boost::asio::awaitable<void> { co_return; };
        int failures = 0;
        WechatLoginDialog dialog(&layer.page, [](const std::string&) {}, [&failures](const std::string&) { ++failures; },
                                 false, loop.executor(), nullptr, options);
        for (int opening = 0; opening < 2; ++opening) {
            dialog.show();
            layer.settle();
            QVERIFY(dialog.open());
            QTest::keyClick(&layer.view, Qt::Key_Escape);
            QTRY_VERIFY(!dialog.open());
            layer.settle();
        }
    }

    // A modal dialog keeps the keyboard's focus: Tab and Shift+Tab run through the add-profile form's
    // fields and buttons and round again, never to an item under it.
    void tabStaysInsideTheAddProfileForm() {
        test::AccountEnv env;
        AgentThread loop;
        Layer layer;
        SettingsPanel panel(&layer.page, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            SettingsEnvironment{&env.config(), nullptr, loop.executor()});
        panel.show();
        layer.settle();
        panel._show_add_profile_dialog();
        QVERIFY(panel.addProfileOpen());
        layer.settle();
        QQuickItem* form = nullptr;
        // The form's fields: its first one has the focus as it opens.
        QTRY_VERIFY(layer.view.activeFocusItem() && layer.view.activeFocusItem()->property("placeholderText").isValid());
        QQuickItem* first = layer.view.activeFocusItem();
        // The form's panel: the popup item that holds the first field.
        for (QQuickItem* at = first; at; at = at->parentItem()) {
            if (QByteArray(at->metaObject()->className()).contains("PopupItem")) form = at;
        }
        QVERIFY(form);
        const QRectF inside = form->mapRectToScene(QRectF(0, 0, form->width(), form->height()));
        for (const Qt::Key key : {Qt::Key_Tab, Qt::Key_Backtab}) {
            QList<QQuickItem*> seen;
            for (int i = 0; i < 30; ++i) {
                QTest::keyClick(&layer.view, key);
                QQuickItem* at = layer.view.activeFocusItem();
                QVERIFY(at);
                QVERIFY2(form->isAncestorOf(at), qPrintable(QStringLiteral("%1 left the form").arg(at->metaObject()->className())));
                const QRectF r = at->mapRectToScene(QRectF(0, 0, at->width(), at->height()));
                QVERIFY2(at->isVisible() && r.width() > 0 && inside.contains(r.center()), qPrintable(at->metaObject()->className()));
                if (!seen.contains(at)) seen << at;
            }
            // The seven fields and the two buttons, each reached.
            QVERIFY2(seen.size() >= 9, qPrintable(QString::number(seen.size())));
            QVERIFY(seen.contains(first));
        }
        QVERIFY(panel.addProfileOpen());
        QTest::keyClick(&layer.view, Qt::Key_Escape);
        QTRY_VERIFY(!panel.addProfileOpen());
        QTRY_COMPARE_WITH_TIMEOUT(panel.pending_background(), 0, 10000);
        panel._close_dialog();
        layer.settle();
    }

    void aSignInDialogDestroyedWhileOpenLeavesTheViewWhole() {
        test::AccountEnv env("https://account.example.org");
        AgentThread loop;
        AuthService auth(&env.config());
        Layer layer;
        for (int i = 0; i < 2; ++i) {
            auto dialog = std::make_unique<LoginDialog>(&layer.page, &auth, nullptr, loop.executor());
            dialog->show();
            layer.settle();
            QCOMPARE(layer.page.loginDialog(), dialog.get());
        }
        layer.settle();
        QCOMPARE(layer.page.loginDialog(), nullptr);
    }
};

TOVALIN_GUI_TEST_MAIN(DialogLayerTest)
#include "dialog_layer_qtest.moc"
