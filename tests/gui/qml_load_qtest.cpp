// Every QML file of the module loads, shows and settles without a single warning; the icon table
// matches the installed icon font.
#include <memory>

#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlIncubationController>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QtTest/QtTest>

#include "gui/modules/material_icons.h"
#include "gui/modules/qml_setup.h"
#include "support/gui_test_main.h"

namespace {

QStringList g_messages;

void collect(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg) g_messages << message;
}

}  // namespace

class QmlLoadTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void everyFileLoadsWithoutWarnings_data() {
        QTest::addColumn<QString>("file");
        const QStringList files = QDir(QStringLiteral(":/Tovalin/Gui")).entryList({QStringLiteral("*.qml")});
        QVERIFY(files.size() >= 9);
        for (const auto& f : files) QTest::newRow(qPrintable(f)) << f;
    }

    void everyFileLoadsWithoutWarnings() {
        QFETCH(QString, file);
        g_messages.clear();
        const auto previous = qInstallMessageHandler(collect);
        {
            QQmlEngine engine;
            tovalin::gui::add_module_import_path(engine);
            QList<QQmlError> warnings;
            QObject::connect(&engine, &QQmlEngine::warnings, [&](const QList<QQmlError>& w) { warnings << w; });
            QQmlComponent component(&engine);
            QFile source(QStringLiteral(":/Tovalin/Gui/") + file);
            QVERIFY(source.open(QIODevice::ReadOnly));
            if (source.readLine().contains("pragma Singleton")) {
                // A singleton is reached through its name, as every user of it does.
                const QString name = file.chopped(4);
                component.setData(QStringLiteral("import QtQml\nimport Tovalin.Gui\nQtObject { property string probe: String(%1) }")
                                      .arg(name).toUtf8(),
                                  QUrl(QStringLiteral("qrc:/probe_%1.qml").arg(name)));
            } else {
                component.loadUrl(QUrl(QStringLiteral("qrc:/Tovalin/Gui/") + file));
            }
            QVERIFY2(component.isReady(), qPrintable(component.errorString()));
            std::unique_ptr<QObject> object(component.create());
            QVERIFY2(object, qPrintable(component.errorString()));

            // Items are shown in a window so that layouts, text and bindings all run.
            std::unique_ptr<QQuickWindow> window;
            if (auto* item = qobject_cast<QQuickItem*>(object.get())) {
                window = std::make_unique<QQuickWindow>();
                window->resize(900, 700);
                item->setParentItem(window->contentItem());
                item->setWidth(900);
                window->show();
            }
            auto* shown = window ? window.get() : qobject_cast<QQuickWindow*>(object.get());
            if (shown) QVERIFY(QTest::qWaitForWindowExposed(shown));
            QTest::qWait(50);
            for (const auto& w : warnings) g_messages << w.toString();
        }
        qInstallMessageHandler(previous);
        QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join(QLatin1Char('\n'))));
    }

    // The bar under the input keeps every control it shows inside itself down to a chat column of
    // about 320 px: the status line and the spinner at its right end were once cut off by the drawer.
    void theBottomBarFitsTheNarrowestChatColumn_data() {
        QTest::addColumn<int>("width");
        for (int width : {320, 450, 600, 1000}) QTest::newRow(qPrintable(QString::number(width))) << width;
    }
    void theBottomBarFitsTheNarrowestChatColumn() {
        QFETCH(int, width);
        QQmlEngine engine;
        tovalin::gui::add_module_import_path(engine);
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Tovalin/Gui/BottomInfoBar.qml")));
        std::unique_ptr<QObject> object(component.create());
        auto* bar = qobject_cast<QQuickItem*>(object.get());
        QVERIFY2(bar, qPrintable(component.errorString()));
        QQuickWindow window;
        window.resize(width, 60);
        bar->setParentItem(window.contentItem());
        bar->setWidth(width);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto* row = bar->findChild<QQuickItem*>(QStringLiteral("bottomBarRow"));
        QVERIFY(row);
        QTRY_VERIFY(row->width() > 0);
        int shown = 0;
        for (QQuickItem* item : row->childItems()) {
            if (!item->isVisible()) continue;
            ++shown;
            const QRectF r = item->mapRectToItem(bar, QRectF(0, 0, item->width(), item->height()));
            QVERIFY2(r.left() >= 0 && r.right() <= width - 19,
                     qPrintable(QStringLiteral("%1 lies at %2..%3 in a bar of %4 px").arg(QString::fromUtf8(item->metaObject()->className())).arg(r.left()).arg(r.right()).arg(width)));
        }
        QVERIFY(shown >= 4);
    }

    // The parts the first frame does not show are made after it, and then they are there: the drawer
    // (open at start, beside the chat column). The dialog layer waits for a dialog to be wanted.
    void drawerAndDialogsFollowTheFirstFrame() {
        QQmlEngine engine;
        tovalin::gui::add_module_import_path(engine);
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Tovalin/Gui/MainLayout.qml")));
        QVERIFY2(component.isReady(), qPrintable(component.errorString()));
        std::unique_ptr<QObject> object(component.create());
        auto* layout = qobject_cast<QQuickItem*>(object.get());
        QVERIFY(layout);
        auto* drawer = layout->findChild<QQuickItem*>(QStringLiteral("drawerLoader"));
        auto* dialogs = layout->findChild<QQuickItem*>(QStringLiteral("dialogLayerLoader"));
        QVERIFY(drawer && dialogs);
        auto made = [](QQuickItem* loader) { return loader->property("item").value<QObject*>(); };
        // Made, but no frame yet: neither exists.
        QVERIFY(!made(drawer));
        QVERIFY(!made(dialogs));

        QQuickWindow window;
        window.resize(1200, 800);
        layout->setParentItem(window.contentItem());
        layout->setSize(QSizeF(1200, 800));
        QTest::qWait(150);  // longer than the drawer's delay, still without a frame
        QVERIFY(!made(drawer));
        QVERIFY(!made(dialogs));

        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(made(drawer));
        QTRY_VERIFY(drawer->isVisible());
        QVERIFY(!made(dialogs));
        auto* shown = qobject_cast<QQuickItem*>(made(drawer));
        QVERIFY(shown);
        QTRY_COMPARE(shown->width(), 280.0);
        QTRY_COMPARE(drawer->x() + drawer->width(), 1200.0);  // at the right edge, beside the chat column
        QVERIFY(!made(dialogs));
    }

    // The drawer takes its room beside the chat only while the chat column keeps a readable width: in
    // a narrow window it gives way (closed, back once the window is wide enough) and, opened with its
    // toggle, lies over the messages; the bar under the input keeps its token meter.
    void theDrawerGivesWayToANarrowChat() {
        QQmlEngine engine;
        tovalin::gui::add_module_import_path(engine);
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Tovalin/Gui/MainLayout.qml")));
        QVERIFY2(component.isReady(), qPrintable(component.errorString()));
        std::unique_ptr<QObject> object(component.create());
        auto* layout = qobject_cast<QQuickItem*>(object.get());
        QVERIFY(layout);
        auto* drawer = layout->findChild<QQuickItem*>(QStringLiteral("drawerLoader"));
        auto* chat = layout->findChild<QQuickItem*>(QStringLiteral("chatList"));
        QQuickItem* bar = nullptr;
        for (QQuickItem* item : layout->findChildren<QQuickItem*>()) {
            if (item->property("showsMeter").isValid()) bar = item;
        }
        QVERIFY(drawer && chat && bar);
        QQuickWindow window;
        const auto resize = [&](int width) {
            window.resize(width, 800);
            layout->setSize(QSizeF(width, 800));
        };
        layout->setParentItem(window.contentItem());
        resize(800);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Opened at start, it gives way: the chat keeps the window's width but the sidebar's.
        QTRY_VERIFY(layout->property("drawerWanted").toBool());
        QVERIFY(!drawer->isVisible());
        QTRY_COMPARE(chat->width(), 800.0 - 197);
        // The bar keeps the token count; the meter gives its room to the status line, read whole.
        QVERIFY(!bar->property("showsMeter").toBool());
        QVERIFY(bar->property("showsTokens").toBool());

        // Opened by the user, it lies over the messages, above the input, and the chat keeps its width.
        QMetaObject::invokeMethod(layout, "toggleDrawer");
        QTRY_VERIFY(drawer->isVisible());
        QVERIFY(layout->property("drawerOverlays").toBool());
        QCOMPARE(drawer->x() + drawer->width(), 800.0);
        QCOMPARE(drawer->height(), chat->mapToItem(layout, QPointF(0, chat->height())).y());
        QCOMPARE(chat->width(), 800.0 - 197);
        QVERIFY(bar->property("showsTokens").toBool());

        // Wide enough, it stands beside the chat; narrower again, it gives way, and comes back.
        resize(1280);
        QTRY_VERIFY(!layout->property("drawerOverlays").toBool());
        QVERIFY(drawer->isVisible());
        QTRY_COMPARE(chat->width(), 1280.0 - 197 - 280);
        QCOMPARE(drawer->height(), 800.0);
        QVERIFY(bar->property("showsMeter").toBool());
        resize(900);
        QTRY_VERIFY(!drawer->isVisible());
        QTRY_COMPARE(chat->width(), 900.0 - 197);
        resize(1100);
        QTRY_VERIFY(drawer->isVisible());
        QTRY_COMPARE(chat->width(), 1100.0 - 197 - 280);
        // Closed by the user, it stays closed at any width.
        QMetaObject::invokeMethod(layout, "toggleDrawer");
        QTRY_VERIFY(!drawer->isVisible());
        resize(700);
        resize(1300);
        QTRY_COMPARE(chat->width(), 1300.0 - 197);
        QVERIFY(!drawer->isVisible());
    }

    void asynchronousViewsAreMadeInShortSlices() {
        // Every engine of the program makes its asynchronous objects in slices of its own, one per
        // turn of the event loop, with or without a window: here 40 of them, none shown.
        QQmlEngine engine;
        tovalin::gui::add_module_import_path(engine);
        QVERIFY(engine.incubationController() != nullptr);
        QQmlComponent component(&engine);
        component.setData(R"QML(
import QtQuick
Item {
    property int made: 0
    Repeater {
        model: 40
        Loader {
            asynchronous: true
            sourceComponent: Component { Text { text: "block " + index; Component.onCompleted: made++ } }
        }
    }
})QML", QUrl(QStringLiteral("qrc:/incubation_probe.qml")));
        QVERIFY2(component.isReady(), qPrintable(component.errorString()));
        std::unique_ptr<QObject> root(component.create());
        QVERIFY(root);
        QCOMPARE(root->property("made").toInt(), 0);
        QTRY_COMPARE(root->property("made").toInt(), 40);
        QCOMPARE(engine.incubationController()->incubatingObjectCount(), 0);
    }

    void iconTableMatchesTheInstalledFont() {
        QFile list(QStringLiteral("/usr/share/fonts-material-design-icons-iconfont/scss/_variables.scss"));
        QVERIFY2(list.open(QIODevice::ReadOnly), "the icon font's codepoint list is missing: run scripts/setup.sh");
        const QString text = QString::fromUtf8(list.readAll());
        QHash<QString, uint> font;
        static const QRegularExpression entry(QStringLiteral(R"re("([a-z0-9_]+)":\s*([0-9a-f]+),)re"));
        for (auto it = entry.globalMatch(text); it.hasNext();) {
            const auto m = it.next();
            font.insert(m.captured(1), m.captured(2).toUInt(nullptr, 16));
        }
        QVERIFY(font.size() > 1000);
        for (const auto& [name, codepoint] : tovalin::gui::material_icon_table()) {
            const QString n = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
            QVERIFY2(font.contains(n), qPrintable(QStringLiteral("not in the font: ") + n));
            QCOMPARE(font.value(n), static_cast<uint>(codepoint));
        }
        for (const char* needed : {"model_training", "token", "data_object", "smart_toy", "person", "content_copy"}) {
            QVERIFY2(tovalin::gui::material_icon_codepoint(needed).has_value(), needed);
        }
        QVERIFY(tovalin::gui::material_icon_codepoint("SETTINGS_OUTLINED").has_value());
        QVERIFY(QFontDatabase::families().contains(QStringLiteral("Material Icons")));
    }
};

TOVALIN_GUI_TEST_MAIN(QmlLoadTest)
#include "qml_load_qtest.moc"
