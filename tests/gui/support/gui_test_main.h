#pragma once
// The main of a Qt Test executable of the desktop library: a temporary home folder for the whole
// run, a GUI application on the platform the environment names (offscreen in ctest), the Material
// style the program uses, and the library's QML module linked in.

#include <QGuiApplication>
#include <QQuickStyle>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest/QtTest>

#include "gui/modules/theme.h"
#include "support/temp_home.h"

Q_IMPORT_QML_PLUGIN(Tovalin_GuiPlugin)

#define TOVALIN_GUI_TEST_MAIN(TestObject)                         \
    int main(int argc, char** argv) {                             \
        tovalin::test::ScopedHome home;                           \
        QGuiApplication app(argc, argv);                          \
        QQuickStyle::setStyle(QStringLiteral("Material"));        \
        tovalin::gui::install_dark_palette();                     \
        TestObject test_object;                                   \
        QTEST_SET_MAIN_SOURCE_PATH                                \
        return QTest::qExec(&test_object, argc, argv);            \
    }
