#pragma once
// What every QML engine of the program needs: the Tovalin.Gui module lives in the program's
// resources (qrc:/Tovalin/Gui), which is not on a QML engine's import path by itself; and views made
// asynchronously (Loader.asynchronous, the blocks of a long answer) are made in short slices.

class QQmlEngine;

namespace tovalin::gui {

// How long one slice of asynchronous view making may run before the event loop turns again. A
// window's own controller gives it a third of a frame, twice over without a threaded render loop,
// which with one heavy object on top held the GUI thread past a frame.
inline constexpr int kIncubationSliceMs = 2;

void add_module_import_path(QQmlEngine& engine);

}  // namespace tovalin::gui
