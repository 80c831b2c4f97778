#pragma once
// What every QML engine of the program needs to find the Tovalin.Gui module: the module lives in the
// program's resources (qrc:/Tovalin/Gui), which is not on a QML engine's import path by itself.

class QQmlEngine;

namespace tovalin::gui {

void add_module_import_path(QQmlEngine& engine);

}  // namespace tovalin::gui
