// Renders the session sidebar, the command-hint pop-up and the workspace drawer with sample data to
// one PNG, to judge their looks by eye (run under xvfb-run):
//   tovalin_render_parts <out.png> [--lang zh-CN]
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickItem>
#include <QQuickView>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <QtQml/QQmlExtensionPlugin>

#include "gui/controllers/command_controller.h"
#include "gui/controllers/main_window.h"
#include "gui/i18n/i18n.h"
#include "gui/modules/qml_setup.h"
#include "gui/modules/theme.h"
#include "gui/widgets/file_browser.h"
#include "gui/widgets/session_sidebar.h"
#include "utils/text.h"

// Fills a session sidebar, a command-hint list and a file browser with sample data, then shows all
// three in one small QML scene and saves a single picture of it. The scene is written to a
// temporary folder and gets the three C++ objects as initial properties. Those objects are
// declared before the view, so they outlive the items bound to them. The exit status is 2 without
// an output path and 1 when the scene does not load or the picture is not saved.
Q_IMPORT_QML_PLUGIN(Tovalin_GuiPlugin)

using namespace tovalin;
using namespace tovalin::gui;

namespace {

chat::SessionInfo sample(const char* id, const char* title, int days_ago, int count) {
    chat::SessionInfo s;
    s.id = id;
    s.title = title;
    s.conversation_count = count;
    // Ages are counted back from now in steps of 24 hours, so 12 days are 288 hours and a session
    // keeps its age whenever the tool is run.
    s.created_at = utils::to_stored(std::chrono::system_clock::now() - std::chrono::hours(24 * days_ago));
    return s;
}

void touch(const std::filesystem::path& p) {
    // The parent folders must come first, since an ofstream does not create them;
    // archive/2025/old_report.txt needs two levels.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

// At the view's width of 1100 the sidebar covers 0 to 260, the pop-up 280 to 780 (1100 - 600 = 500
// wide) and the drawer 800 to 1100, so they do not overlap. The three properties are required: the
// scene does not load unless each one is set from outside.
const char* kScene = R"qml(
import QtQuick
import Tovalin.Gui
Rectangle {
    color: "#212121"
    required property SessionSidebar sidebar
    required property CommandHints hints
    required property FileBrowserDrawer files
    SessionSidebarView { x: 0; y: 0; width: 260; height: parent.height; sidebar: parent.sidebar }
    CommandHintPopup { x: 280; width: parent.width - 600; y: parent.height - height - 20; hints: parent.hints }
    WorkspaceDrawer { x: parent.width - 300; width: 300; height: parent.height; files: parent.files }
}
)qml";

}  // namespace

int main(int argc, char* argv[]) {
    qputenv("QT_QUICK_CONTROLS_MATERIAL_THEME", "Dark");
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    install_dark_palette();
    QStringList args = QGuiApplication::arguments();
    args.removeFirst();
    QString out;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == "--lang" && i + 1 < args.size()) {
            set_language(args[++i].toStdString(), false);
        } else {
            out = args[i];
        }
    }
    if (out.isEmpty()) {
        std::fprintf(stderr, "usage: tovalin_render_parts <out.png> [--lang code]\n");
        return 2;
    }

    // The callbacks do nothing, as the picture needs no reaction to clicks.
    SessionSidebar sidebar(SessionSidebar::Callbacks{[]() {}, [](const std::string&) {}, [](const std::string&) {},
                                                     [](const std::string&) {}, []() {}});
    sidebar.add_session(sample("e1", "Old notes", 60, 4));
    sidebar.add_session(sample("m1", "Budget review", 12, 7));
    sidebar.add_session(sample("y1", "昨天的周报整理", 1, 1));
    sidebar.add_session(sample("t2", "A very long session title that cannot possibly fit into the sidebar", 0, 12));
    sidebar.add_session(sample("t1", "Trip planning", 0, 0));
    sidebar.set_counters(45, 20);
    // The id must be one of those added above.
    sidebar.set_active("t1");

    CommandHints hints([]() { return build_commands(); });
    hints.on_input_change(QStringLiteral("/re"));
    hints.move_down();
    hints.move_down();

    // Deletes the folder when it goes out of scope, so it is declared before the browser and the
    // view that use its files.
    QTemporaryDir dir;
    const std::filesystem::path root = dir.path().toStdString();
    // Five of the seven file names contain "report", the text searched for below; chart.png and
    // notes.txt do not.
    for (const char* f : {"reports/q1_report.md", "reports/q2_report.pdf", "scripts/make_report.py", "data/report.json",
                          "images/chart.png", "notes.txt", "archive/2025/old_report.txt"}) {
        touch(root / f);
    }
    FileBrowserDrawer files(root);
    files.refresh();

    const QString scene = dir.filePath(QStringLiteral("Scene.qml"));
    {
        // The inner scope closes the stream, so the whole scene is on disk before the engine reads
        // it.
        std::ofstream(scene.toStdString()) << kScene;
    }
    QQuickView view;
    add_module_import_path(*view.engine());
    // Must come before setSource(), which creates the root item and needs its required properties
    // by then.
    view.setInitialProperties({{"sidebar", QVariant::fromValue(&sidebar)},
                               {"hints", QVariant::fromValue(&hints)},
                               {"files", QVariant::fromValue(&files)}});
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(1100, 640);
    view.setSource(QUrl::fromLocalFile(scene));
    if (view.status() != QQuickView::Ready) {
        for (const auto& e : view.errors()) std::fprintf(stderr, "%s\n", qPrintable(e.toString()));
        return 1;
    }
    view.show();
    // Typed into the drawer's box, as a user would.
    if (auto* field = view.rootObject()->findChild<QObject*>(QStringLiteral("searchField"))) {
        QEventLoop wait;
        // Connected before the text is set, so that the end of a quick search is not missed. The
        // timer ends the wait after 3 seconds if no signal comes.
        QObject::connect(&files, &FileBrowserDrawer::searchFinished, &wait, &QEventLoop::quit);
        QTimer::singleShot(3000, &wait, &QEventLoop::quit);
        field->setProperty("text", QStringLiteral("report"));
        wait.exec();
    }
    // Starts as a failure, so only a saved picture turns the status to 0. The lambda writes it by
    // reference, which holds because main stays in exec() until quit().
    int result = 1;
    QTimer::singleShot(800, &app, [&]() {
        result = view.grabWindow().save(out) ? 0 : 1;
        app.quit();
    });
    QGuiApplication::exec();
    return result;
}
