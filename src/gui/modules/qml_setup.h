#pragma once
// What every QML engine of the program needs: the Tovalin.Gui module lives in the program's
// resources (qrc:/Tovalin/Gui), which is not on a QML engine's import path by itself; and views made
// asynchronously (Loader.asynchronous, the blocks of a long answer) are made in short slices.

class QQmlEngine;

namespace tovalin::gui {

void add_module_import_path(QQmlEngine& engine);

}  // namespace tovalin::gui
