// Highlights of hovered, focused and pressed controls where the window is drawn in software: at the
// control, never in the window's corner (where the software renderer drew Material's ripple).
#include <memory>

#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest/QtTest>

#include "gui/modules/qml_setup.h"
#include "gui/modules/software_highlights.h"
#include "support/gui_test_main.h"
#include "support/qml_probe.h"

using namespace tovalin::gui;

namespace {

QQuickItem* named(QQuickItem* root, const char* name) {
    for (QQuickItem* item : all_items(root))
        if (item->objectName() == QLatin1String(name)) return item;
    return nullptr;
}

QQuickItem* ripple_of(QQuickItem* control) {
    for (QQuickItem* item : all_items(control))
        if (item->inherits("QQuickMaterialRipple")) return item;
    return nullptr;
}

}  // namespace

class SoftwareHighlightsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aHoveredOrFocusedControlIsHighlightedWhereItIs() {
        if (!scene_graph_is_software()) QSKIP("the window is not drawn in software here");
        QQuickView view;
        add_module_import_path(*view.engine());
        view.setColor(Qt::white);  // the light theme's ripple darkens
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        // A layer over the whole window lies above the controls, as the dialog layer does.
        QQmlComponent component(view.engine());
        component.setData(R"QML(
            import QtQuick
            import QtQuick.Controls
            import Tovalin.Gui
            Item {
                width: 320; height: 200
                ToolButton { objectName: "send"; x: 200; y: 120; text: "\u27a4"; hoverEnabled: true }
                Button { objectName: "ok"; x: 40; y: 120; text: "OK" }
                Item { anchors.fill: parent }
                SoftwareHighlights { }
            }
        )QML", QUrl(QStringLiteral("qrc:/software_highlights_probe.qml")));
        std::unique_ptr<QQuickItem> root(qobject_cast<QQuickItem*>(component.create()));
        QVERIFY2(root, qPrintable(component.errorString()));
        root->setParentItem(view.contentItem());
        view.resize(320, 200);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));

        QQuickItem* send = named(root.get(), "send");
        QQuickItem* ok = named(root.get(), "ok");
        QVERIFY(send && ok);
        const QPoint send_center = send->mapToScene(QPointF(send->width() / 2, send->height() / 2)).toPoint();
        const QImage before = view.grabWindow();
        QTest::mouseMove(&view, send_center);
        QTRY_VERIFY(send->property("hovered").toBool());
        // The ripple is hidden; its highlight lies over the button, and shows.
        QVERIFY(ripple_of(send) && !ripple_of(send)->isVisible());
        QQuickItem* highlight = named(send, "softwareHighlight");
        QVERIFY(highlight);
        QTRY_VERIFY(highlight->isVisible());
        const QRectF area = highlight->mapRectToScene(QRectF(0, 0, highlight->width(), highlight->height()));
        QVERIFY2(area.contains(send_center), qPrintable(QStringLiteral("highlight at %1,%2").arg(area.x()).arg(area.y())));
        const QImage hovered = view.grabWindow();
        const QPoint inside = QPointF(area.left() + 4, area.center().y()).toPoint();  // clear of the text
        QVERIFY2(hovered.pixel(inside) != before.pixel(inside), "the highlight is not drawn at the button");
        QCOMPARE(hovered.pixel(4, 4), QColor(Qt::white).rgb());  // nothing in the corner

        // Reached with the keyboard: the button's highlight shows without a pointer over it.
        QTest::mouseMove(&view, QPoint(5, 5));
        QTRY_VERIFY(!highlight->isVisible());
        ok->forceActiveFocus(Qt::TabFocusReason);
        QVERIFY(ripple_of(ok) && !ripple_of(ok)->isVisible());
        QQuickItem* ok_highlight = named(ok, "softwareHighlight");
        QVERIFY(ok_highlight);
        QTRY_VERIFY(ok_highlight->isVisible());
        QCOMPARE(view.grabWindow().pixel(4, 4), QColor(Qt::white).rgb());
    }
};

TOVALIN_GUI_TEST_MAIN(SoftwareHighlightsTest)
#include "software_highlights_qtest.moc"
