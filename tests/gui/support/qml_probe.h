#pragma once
// A piece of QML made in a test, with the program's module (Tovalin.Gui) importable:
//   QQmlEngine engine;
//   QString error;
//   auto root = make_qml_probe(engine, R"QML(import Tovalin.Gui ...)QML", "my_probe", &error);
//   QVERIFY2(root, qPrintable(error));

#include <memory>
#include <vector>

#include <QMetaObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QRectF>
#include <QString>
#include <QUrl>

#include "gui/modules/qml_setup.h"

// The object made from `qml` (named `name` in its errors), or null with `error` saying why.
inline std::unique_ptr<QObject> make_qml_probe(QQmlEngine& engine, const QByteArray& qml, const char* name, QString* error) {
    tovalin::gui::add_module_import_path(engine);
    QQmlComponent component(&engine);
    component.setData(qml, QUrl(QStringLiteral("qrc:/%1.qml").arg(QLatin1String(name))));
    std::unique_ptr<QObject> root(component.isReady() ? component.create() : nullptr);
    if (!root && error) *error = component.errorString();
    return root;
}

// The plain text a QML TextEdit shows, from its first character to its last.
inline QString shown_plain_text(QObject* view) {
    QString plain;
    QMetaObject::invokeMethod(view, "getText", Q_RETURN_ARG(QString, plain), Q_ARG(int, 0),
                              Q_ARG(int, view->property("length").toInt()));
    return plain;
}

// `root` and every item under it, parents before their children.
inline std::vector<QQuickItem*> all_items(QQuickItem* root) {
    std::vector<QQuickItem*> items{root};
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto children = items[i]->childItems();
        items.insert(items.end(), children.begin(), children.end());
    }
    return items;
}

// Where an item lies in its window.
inline QRectF scene_rect(const QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }
