#pragma once
// The Qt Test classes of the desktop library share one program (tests/gui/qtest_main.cpp); each class
// runs in a process of its own, named by the program's first argument: `gui_qtests AccountWiringTest
// [Qt Test arguments]`. Each process gets a temporary home folder for the whole run, a GUI
// application on the platform the environment names (offscreen in ctest), the Material style the
// program uses, and the library's QML module linked in.

#include <QGuiApplication>
#include <QQuickStyle>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest/QtTest>

#include "gui/modules/theme.h"
#include "support/temp_home.h"

namespace tovalin::test {

// Runs one test class: the application is made, then the class, then Qt Test runs it.
using GuiTestRun = int (*)(int argc, char** argv);

// Called by the static registrations below, before main.
bool register_gui_test(const char* name, GuiTestRun run);

inline void prepare_gui_test_application() {
    QQuickStyle::setStyle(QStringLiteral("Material"));
    tovalin::gui::install_dark_palette();
}

}  // namespace tovalin::test

#define TOVALIN_GUI_TEST_MAIN(TestObject)                                                         \
    namespace {                                                                                   \
    int run_##TestObject(int argc, char** argv) {                                                 \
        QGuiApplication app(argc, argv);                                                          \
        tovalin::test::prepare_gui_test_application();                                           \
        TestObject test_object;                                                                   \
        QTEST_SET_MAIN_SOURCE_PATH                                                                \
        return QTest::qExec(&test_object, argc, argv);                                            \
    }                                                                                             \
    [[maybe_unused]] const bool registered_##TestObject =                                         \
        tovalin::test::register_gui_test(#TestObject, &run_##TestObject);                         \
    }
