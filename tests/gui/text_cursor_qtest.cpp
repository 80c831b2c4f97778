// The text cursor of an editable field: it blinks at the platform's rate on its own timer alone, so a
// field that waits for input costs the window one frame per blink (Qt's own blink, beside it, made two),
// and stops blinking once the field has waited a while.
#include <memory>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QStyleHints>
#include <QtTest/QtTest>

#include "gui/modules/theme.h"
#include "support/gui_test_main.h"
#include "support/qml_probe.h"

using namespace tovalin::gui;

class TextCursorTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aWaitingFieldDrawsOneFramePerBlink() {
        const int platform = QGuiApplication::styleHints()->cursorFlashTime();
        QVERIFY(platform > 0);
        take_over_cursor_blink();
        QCOMPARE(QGuiApplication::styleHints()->cursorFlashTime(), 0);
        QCOMPARE(Theme().cursorBlinkInterval(), platform / 2);

        QQuickView view;
        QString error;
        const auto made = make_qml_probe(*view.engine(), R"QML(
            import QtQuick
            import QtQuick.Controls
            import Tovalin.Gui
            Item {
                width: 320; height: 120
                TextArea { objectName: "field"; width: 300; height: 100; cursorDelegate: TextCursor { objectName: "cursor" } }
            }
        )QML", "text_cursor_probe", &error);
        auto* root = qobject_cast<QQuickItem*>(made.get());
        QVERIFY2(root, qPrintable(error));
        root->setParentItem(view.contentItem());
        view.resize(320, 120);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto* field = root->findChild<QQuickItem*>(QStringLiteral("field"));
        QVERIFY(field);
        field->forceActiveFocus();
        auto* cursor = field->findChild<QQuickItem*>(QStringLiteral("cursor"));
        QVERIFY(cursor);
        QTRY_VERIFY(cursor->isVisible());

        // Frames drawn from one blink to the next: the blink's own, and none from another timer.
        int frames = 0;
        int blinks = 0;
        QList<int> frames_per_blink;
        connect(&view, &QQuickWindow::frameSwapped, this, [&frames] { ++frames; });
        connect(cursor, &QQuickItem::opacityChanged, this, [&] {
            if (++blinks > 1) frames_per_blink.append(frames);
            frames = 0;
        });
        QTRY_VERIFY_WITH_TIMEOUT(frames_per_blink.size() >= 4, 20000);
        for (int n : frames_per_blink) QCOMPARE(n, 1);

        // Typing shows the cursor at once.
        QTRY_COMPARE(cursor->opacity(), 0.0);
        QTest::keyClick(&view, Qt::Key_A);
        QCOMPARE(field->property("text").toString(), QStringLiteral("a"));
        QCOMPARE(cursor->opacity(), 1.0);

        // Left waiting, it stops blinking, shown, and the window draws nothing more for it; typing
        // starts it again.
        auto* blink = cursor->findChild<QObject*>(QStringLiteral("cursorBlink"));
        QVERIFY(blink);
        cursor->setProperty("blinkFor", 4 * Theme().cursorBlinkInterval());
        QTest::keyClick(&view, Qt::Key_B);
        QVERIFY(blink->property("running").toBool());
        QTRY_VERIFY_WITH_TIMEOUT(!blink->property("running").toBool(), 20000);
        QCOMPARE(cursor->opacity(), 1.0);
        QCOMPARE(cursor->property("blinks").toInt(), 4);
        QTest::keyClick(&view, Qt::Key_C);
        QVERIFY(blink->property("running").toBool());
        QCOMPARE(cursor->opacity(), 1.0);
    }
};

TOVALIN_GUI_TEST_MAIN(TextCursorTest)
#include "text_cursor_qtest.moc"
