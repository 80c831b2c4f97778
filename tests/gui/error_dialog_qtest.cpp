// The whole window's error dialog: its message wraps within the dialog and is read whole, above the
// button, at the widths a window takes; a message taller than the window leaves room for scrolls inside
// the dialog, which stays on screen.
#include <memory>
#include <vector>

#include <QQuickItem>
#include <QQuickView>
#include <QtTest/QtTest>

#include "gui/controllers/window_parts.h"
#include "gui/modules/qml_setup.h"
#include "support/gui_test_main.h"
#include "support/qml_probe.h"
#include "support/window_fixture.h"

using namespace tovalin;
using namespace tovalin::gui;

namespace {

QQuickItem* named(QQuickItem* root, const char* name) {
    for (QQuickItem* item : all_items(root))
        if (item->objectName() == QLatin1String(name) && item->isVisible()) return item;
    return nullptr;
}


}  // namespace

class ErrorDialogTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void theMessageIsReadWhole_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<QString>("message");
        const QString port = QStringLiteral(
            "The IM gateway did not start: gateway.websocket_port must be a port from 1 to 65535, not 70000");
        const QString event = QStringLiteral("✗ IM 网关 启动失败: gateway.websocket_port must be a port from 1 to 65535, not 70000");
        QString runaway;
        for (int i = 0; i < 60; ++i) runaway += QStringLiteral("第 %1 行：连接被拒绝 connection refused by 127.0.0.1:8765. ").arg(i);
        QTest::newRow("port at 800") << 800 << 600 << port;
        QTest::newRow("port at 1280") << 1280 << 800 << port;
        QTest::newRow("event at 800") << 800 << 600 << event;
        QTest::newRow("taller than the window") << 800 << 600 << runaway;
    }
    void theMessageIsReadWhole() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(QString, message);
        test::TestEnvironment env;
        WindowServices services;
        WindowPartsOptions options;
        options.workspace = env.root() / "workspace";
        install_window_parts(services, options);
        auto w = env.window(std::make_shared<test::ScriptedAgent>(), std::move(services));
        TovalinRGUIImproved::set_instance(w.get());
        QQuickView view;
        add_module_import_path(*view.engine());
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.resize(width, height);
        w->setPageWidth(width);
        w->setPageHeight(height);
        view.setSource(QUrl(QStringLiteral("qrc:/Tovalin/Gui/MainLayout.qml")));
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));

        w->feedback()->show_error(message);
        // Popups live in the window's overlay, beside the root item.
        QQuickItem* text = nullptr;
        QQuickItem* button = nullptr;
        QTRY_VERIFY((text = named(view.contentItem(), "errorDialogText")) && (button = named(view.contentItem(), "errorDialogConfirm")));
        QCOMPARE(text->property("text").toString(), message);
        QQuickItem* scroll = text->parentItem()->parentItem();  // the Flickable, through its content item
        QVERIFY(scroll->inherits("QQuickFlickable"));
        const QRectF window(0, 0, width, height);
        const auto settled = [&] {
            const QRectF shown = scene_rect(scroll);
            const QRectF pressed = scene_rect(button);
            // Wrapped within the dialog, on screen, the button below the text, never over it.
            return text->property("contentWidth").toReal() <= scroll->width() + 0.5 && window.contains(shown) &&
                   window.contains(pressed) && pressed.top() >= shown.bottom() - 0.5 && shown.height() > 0;
        };
        QTRY_VERIFY(settled());
        const qreal needed = text->property("implicitHeight").toReal();
        if (needed <= height - 200) {
            QCOMPARE(scroll->height(), needed);  // the whole text, nothing cut off below
        } else {
            QVERIFY(scroll->height() < needed);  // the rest is a scroll away
            QCOMPARE(scroll->property("contentHeight").toReal(), needed);
        }
        w->feedback()->closeError();
        QTRY_VERIFY(!named(view.contentItem(), "errorDialogText"));
        TovalinRGUIImproved::set_instance(nullptr);
    }
};

TOVALIN_GUI_TEST_MAIN(ErrorDialogTest)
#include "error_dialog_qtest.moc"
