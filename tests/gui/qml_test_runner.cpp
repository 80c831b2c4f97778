// Runs the Qt Quick Test files (qml/tst_*.qml) with the library's QML module, the Material style and
// a temporary home folder.
#include <memory>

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
    return quick_test_main_with_setup(argc, argv, "gui_qml", QUICK_TEST_SOURCE_DIR, &setup);
}

#include "qml_test_runner.moc"
