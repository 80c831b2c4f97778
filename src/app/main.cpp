// The desktop program's entry point.

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QUrl>
#include <QtQml/QQmlExtensionPlugin>

#include "gui/modules/qml_setup.h"
#include "gui/modules/theme.h"

Q_IMPORT_QML_PLUGIN(Tovalin_GuiPlugin)

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Tovalin-R"));
    QQuickStyle::setStyle(QStringLiteral("Material"));
    tovalin::gui::install_dark_palette();

    QQmlApplicationEngine engine;
    tovalin::gui::add_module_import_path(engine);
    QObject::connect(&engine, &QQmlApplicationEngine::objectCreationFailed, &app,
                     []() { QCoreApplication::exit(1); }, Qt::QueuedConnection);
    engine.load(QUrl(QStringLiteral("qrc:/Tovalin/Gui/Main.qml")));
    if (engine.rootObjects().isEmpty()) return 1;
    return QGuiApplication::exec();
}
