// The desktop program's entry point.

#include <exception>

#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QUrl>
#include <QtQml/QQmlExtensionPlugin>

#include "bootstrap.h"
#include "gui/controllers/main_window.h"
#include "gui/controllers/window_parts.h"
#include "gui/modules/account_services.h"
#include "gui/modules/agent_core.h"
#include "gui/modules/qml_setup.h"
#include "gui/modules/qt_boundary.h"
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

    // Arguments other than Qt's own are ignored, among them "--updated" and "--updated-rollback" with
    // which an update installer restarts the program.
    tovalin::gui::GuardedApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Tovalin-R"));
    QQuickStyle::setStyle(QStringLiteral("Material"));
    tovalin::gui::install_dark_palette();
    if (const auto icon = tovalin::gui::TovalinRGUIImproved::_resolve_window_icon_path())
        QGuiApplication::setWindowIcon(QIcon(QString::fromStdString(icon->string())));

    tovalin::gui::WindowServices services;
    services.bootstrap = []() {};  // the start-up sequence above has loaded the configuration
    services.factories = tovalin::gui::core_agent_factories();
    tovalin::gui::WindowPartsOptions parts;
    tovalin::gui::install_account_services(services, parts);  // sign-in, user bar, settings dialog
    tovalin::gui::install_window_parts(services, std::move(parts));  // sidebar, commands, keys, drawer, event reactions
    tovalin::gui::TovalinRGUIImproved window(std::move(services), nullptr);
    tovalin::gui::TovalinRGUIImproved::set_instance(&window);

    int status = 0;
    {
        QQmlApplicationEngine engine;
        tovalin::gui::add_module_import_path(engine);
        QObject::connect(&engine, &QQmlApplicationEngine::objectCreationFailed, &app,
                         []() { QCoreApplication::exit(1); }, Qt::QueuedConnection);
        engine.load(QUrl(QStringLiteral("qrc:/Tovalin/Gui/Main.qml")));
        if (engine.rootObjects().isEmpty()) return 1;
        status = QGuiApplication::exec();
    }
    tovalin::gui::TovalinRGUIImproved::set_instance(nullptr);
    return status;
}
