// The desktop program's entry point.

#include <exception>

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QUrl>
#include <QtQml/QQmlExtensionPlugin>

#include "bootstrap.h"
#include "gui/modules/qml_setup.h"
#include "gui/modules/theme.h"

Q_IMPORT_QML_PLUGIN(Tovalin_GuiPlugin)

int main(int argc, char* argv[]) {
    // The start-up sequence runs to its end before any window exists; it has printed and logged its
    // error when it fails, and the program then ends without a window.
    tovalin::app::init_process_environment();
    try {
        tovalin::app::bootstrap_sync();
    } catch (const std::exception&) {
        return 1;
    }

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
