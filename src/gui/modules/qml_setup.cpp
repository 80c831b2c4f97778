#include "gui/modules/qml_setup.h"

#include <QQmlEngine>

namespace tovalin::gui {

void add_module_import_path(QQmlEngine& engine) { engine.addImportPath(QStringLiteral("qrc:/")); }

}  // namespace tovalin::gui
