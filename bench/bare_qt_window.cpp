// The baseline of the start-up benchmarks: a bare Qt Quick Controls window (Material style) in a program
// of its own that links Qt alone, so that its start carries none of the application's libraries or
// static initialisers. At its first frame it prints "frame <resident KiB> <CPU ms>" and ends (stays with
// --stay).

#include <cstdio>
#include <cstring>

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>

#include "process_stats.h"

int main(int argc, char** argv) {
    // With --stay the window stays after its first frame, for a benchmark that takes its figures from
    // outside and ends it.
    const bool stay = argc > 1 && std::strcmp(argv[1], "--stay") == 0;
    QGuiApplication qt(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QQmlApplicationEngine engine;
    engine.loadData(
        "import QtQuick\nimport QtQuick.Controls\nApplicationWindow { width: 1200; height: 800; visible: true;"
        " Label { anchors.centerIn: parent; text: 'Tovalin-R' } }");
    if (engine.rootObjects().isEmpty()) return 2;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (!window) return 2;
    QObject::connect(
        window, &QQuickWindow::frameSwapped, &qt,
        [&qt, stay] {
            std::printf("frame %ld %.3f\n", tovalin::bench::rss_kib(), tovalin::bench::process_cpu_ms());
            std::fflush(stdout);
            if (!stay) qt.quit();
        },
        Qt::SingleShotConnection);
    return QGuiApplication::exec();
}
