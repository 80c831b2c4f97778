// Runs the Qt Quick Test files (qml/tst_*.qml) with the library's QML module, the Material style and
// a temporary home folder.
#include <memory>
#include <string>

#include <QQmlEngine>
#include <QQuickStyle>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuickTest/quicktest.h>

#include "gui/modules/qml_setup.h"
#include "gui/modules/theme.h"
#include "support/temp_home.h"

Q_IMPORT_QML_PLUGIN(Tovalin_GuiPlugin)

class Setup : public QObject {
    Q_OBJECT

public Q_SLOTS:
    void applicationAvailable() {
        QQuickStyle::setStyle(QStringLiteral("Material"));
        tovalin::gui::install_dark_palette();
    }
    void qmlEngineAvailable(QQmlEngine* engine) { tovalin::gui::add_module_import_path(*engine); }
};

int main(int argc, char** argv) {
    tovalin::test::ScopedHome home;
    Setup setup;
    // The test files are found at run time (a build path in a definition would tie the compile to one clone).
    const std::string tests = (tovalin::test::source_dir() / "tests" / "gui" / "qml").string();
    return quick_test_main_with_setup(argc, argv, "gui_qml", tests.c_str(), &setup);
}

#include "qml_test_runner.moc"
