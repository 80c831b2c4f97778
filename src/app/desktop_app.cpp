#include "app/desktop_app.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <QUrl>
#include <QtQml/QQmlExtensionPlugin>

#include "bootstrap.h"
#include "gui/controllers/main_window.h"
#include "gui/controllers/window_parts.h"
#include "gui/i18n/i18n.h"
#include "gui/modules/account_services.h"
#include "gui/modules/agent_core.h"
#include "gui/modules/auto_update_manager.h"
#include "gui/modules/im_services.h"
#include "gui/modules/instance_channel.h"
#include "gui/modules/qml_setup.h"
#include "gui/modules/qt_boundary.h"
#include "gui/modules/scene_graph_choice.h"
#include "gui/modules/theme.h"
#include "middleware/config/config_manager.h"
#include "middleware/im/gateway_starter.h"
#include "utils/instance_lock.h"
#include "utils/logger.h"
#include "utils/paths.h"

Q_IMPORT_QML_PLUGIN(Tovalin_GuiPlugin)

namespace tovalin::app {

int run_self_test(const char* program) {
    // Off screen whatever display the caller has: the platform is given as an argument.
    std::string name(program ? program : "tovalin-r");
    std::string platform_flag("-platform"), platform("offscreen");
    char* args[] = {name.data(), platform_flag.data(), platform.data(), nullptr};
    int count = 3;
    QGuiApplication app(count, args);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QQmlEngine engine;
    tovalin::gui::add_module_import_path(engine);
    // Compiling the window's component resolves every import and type it uses without creating it.
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Tovalin/Gui/Main.qml")));
    if (!component.isReady()) {
        std::fprintf(stderr, "self-test failed: %s\n", qPrintable(component.errorString()));
        return 1;
    }
    std::printf("self-test passed\n");
    return 0;
}

int run_desktop(int argc, char* argv[], const DesktopHooks& hooks) {
    // The start-up sequence runs to its end before any window exists; it has printed and logged its
    // error when it fails, and the program then ends without a window. The skill synchronisation and
    // the IM gateway's start wait for the window's first frame, so that they do not compete with it.
    init_process_environment();
    // One program per home: a second start asks the running window to come to the front (a user who
    // clicks the icon again sees the window they have), says so and leaves everything as it is.
    const auto data_dir = tovalin::utils::PathManager::get_data_dir();
    const auto door = data_dir / "tovalin_r.sock";
    std::optional<tovalin::utils::InstanceLock> single;
    try {
        single = tovalin::utils::InstanceLock::acquire(data_dir / "tovalin_r.lock");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Cannot check for a running Tovalin-R: %s\n", e.what());
        return 1;
    }
    if (!single) {
        const bool raised = tovalin::gui::InstanceChannel::ask_to_raise(door);
        std::fprintf(stderr, "Tovalin-R is already running for this user.%s\n",
                     raised ? " Its window was brought to the front." : "");
        return 0;
    }
    // The start-up's last step brings up the IM gateway on its own thread; every way out of here stops
    // it (bounded) and joins that thread.
    set_gateway_starter([] { tovalin::im::start_gateway_if_configured(); });
    struct GatewayStop {
        ~GatewayStop() { tovalin::im::stop_gateway(); }
    } gateway_stop;
    defer_skill_sync();
    defer_gateway_start();
    // The first start writes a configuration whose language is Chinese, and the start-up fills a
    // configuration without a language with the template's (Chinese too); the window starts in the
    // language of the user's session instead, and records it as the choice the settings show.
    const bool session_language = tovalin::gui::language_left_to_session(tovalin::config::g_config.user_config_path());
    try {
        bootstrap_sync();
    } catch (const std::exception&) {
        return 1;
    }
    if (session_language) {
        // Saved before the translator first reads it, so that it starts in the language the window
        // uses (and its log names that one).
        const std::string code = tovalin::gui::system_language_code();
        try {
            tovalin::config::g_config.set("app.language", code, true);
            tovalin::get_logger("gui.app")->info("[INIT] Language of the session: {}, saved to the configuration", code);
        } catch (const std::exception& e) {
            tovalin::get_logger("gui.app")->warn("[INIT] Language of the session: {}, not saved: {}", code, e.what());
        }
        tovalin::gui::set_language(code, /*save_to_config=*/false);
    }

    // Arguments other than Qt's own are ignored, among them "--updated" and "--updated-rollback" with
    // which an update installer restarts the program.
    tovalin::gui::GuardedApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Tovalin-R"));
    QQuickStyle::setStyle(QStringLiteral("Material"));
    if (const auto why = tovalin::gui::choose_scene_graph(app); !why.empty())
        tovalin::get_logger("gui.app")->info("[INIT] Drawing the window in software: {}", why);
    tovalin::gui::install_dark_palette();
    tovalin::gui::take_over_cursor_blink();
    if (const auto icon = tovalin::gui::TovalinRGUIImproved::_resolve_window_icon_path())
        QGuiApplication::setWindowIcon(QIcon(QString::fromStdString(icon->string())));
    // Opened before the window exists: a second start made meanwhile waits for the event loop's answer.
    tovalin::gui::InstanceChannel door_keeper;
    door_keeper.listen(door);

    tovalin::gui::WindowServices services;
    services.bootstrap = []() {};  // the start-up sequence above has loaded the configuration
    services.factories = tovalin::gui::core_agent_factories();
    tovalin::gui::WindowPartsOptions parts;
    tovalin::gui::install_im_services();  // the gateway manager behind the window's IM seam
    tovalin::gui::install_account_services(services, parts);  // sign-in, user bar, settings dialog
    tovalin::gui::install_window_parts(services, std::move(parts));  // sidebar, commands, keys, drawer, event reactions
    tovalin::gui::TovalinRGUIImproved window(std::move(services), nullptr);
    tovalin::gui::TovalinRGUIImproved::set_instance(&window);
    // The agent's initialisation runs on its own loop while the QML below loads: the window's first
    // frame shows the chat ready to type into, not the start-up overlay.
    window.build();

    int status = 0;
    {
        QQmlApplicationEngine engine;
        tovalin::gui::add_module_import_path(engine);
        QObject::connect(&engine, &QQmlApplicationEngine::objectCreationFailed, &app,
                         []() { QCoreApplication::exit(1); }, Qt::QueuedConnection);
        engine.load(QUrl(QStringLiteral("qrc:/Tovalin/Gui/Main.qml")));
        if (engine.rootObjects().isEmpty()) {
            start_deferred_skill_sync();
            return 1;
        }
        auto after_first_frame = []() {
            start_deferred_gateway();
            start_deferred_skill_sync();
        };
        // A window that never shows a frame (no display) still gets its gateway and skills after a
        // few seconds.
        QTimer::singleShot(5000, &app, after_first_frame);
        if (auto* shown = qobject_cast<QQuickWindow*>(engine.rootObjects().first())) {
            door_keeper.on_raise = [shown]() { tovalin::gui::bring_to_front(*shown); };
            QObject::connect(shown, &QQuickWindow::frameSwapped, &app, [&app, &hooks, after_first_frame]() {
                if (hooks.on_first_frame) hooks.on_first_frame();
                tovalin::gui::confirm_healthy_start_later(&app);
                after_first_frame();
            }, Qt::SingleShotConnection);
        } else {
            after_first_frame();
        }
        status = QGuiApplication::exec();
        tovalin::im::stop_gateway();  // while the window's event reactions can still run
    }
    tovalin::gui::TovalinRGUIImproved::set_instance(nullptr);
    return status;
}

}  // namespace tovalin::app
