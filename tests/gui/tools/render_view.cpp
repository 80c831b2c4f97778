// Renders one view of the Tovalin.Gui module to a PNG file, so that its looks can be checked by eye:
//   tovalin_render_view <View> <out.png> [--lang zh-CN] [--width 1000] [--height 1400]
// Meant to run under xvfb-run (scripts/render_views.sh): the offscreen platform loses parts of the
// Material style. The language is switched for this run only, never saved.

#include <cstdio>

#include <QGuiApplication>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QtQml/QQmlExtensionPlugin>

#include "gui/modules/qml_setup.h"
#include "gui/modules/theme.h"

#include "gui/i18n/i18n.h"

Q_IMPORT_QML_PLUGIN(Tovalin_GuiPlugin)

int main(int argc, char* argv[]) {
    qputenv("QT_QUICK_CONTROLS_MATERIAL_THEME", "Dark");
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    tovalin::gui::install_dark_palette();

    QStringList args = QGuiApplication::arguments();
    args.removeFirst();
    QString lang;
    int width = 1000;
    int height = 1400;
    QStringList positional;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == "--lang" && i + 1 < args.size()) lang = args[++i];
        else if (args[i] == "--width" && i + 1 < args.size()) width = args[++i].toInt();
        else if (args[i] == "--height" && i + 1 < args.size()) height = args[++i].toInt();
        else positional << args[i];
    }
    if (positional.size() != 2) {
        std::fprintf(stderr, "usage: tovalin_render_view <View> <out.png> [--lang code] [--width n] [--height n]\n");
        return 2;
    }
    if (!lang.isEmpty() && !tovalin::gui::set_language(lang.toStdString(), /*save_to_config=*/false)) {
        std::fprintf(stderr, "unknown language %s\n", qPrintable(lang));
        return 2;
    }

    QQuickView view;
    tovalin::gui::add_module_import_path(*view.engine());
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setColor(QColor("#212121"));
    view.resize(width, height);
    view.setSource(QUrl(QStringLiteral("qrc:/Tovalin/Gui/%1.qml").arg(positional[0])));
    if (view.status() != QQuickView::Ready) {
        for (const auto& e : view.errors()) std::fprintf(stderr, "%s\n", qPrintable(e.toString()));
        return 1;
    }
    view.show();
    int result = 1;
    // Give layouts and fonts a few frames to settle before taking the picture.
    QTimer::singleShot(800, &app, [&]() {
        const QImage image = view.grabWindow();
        result = image.save(positional[1]) ? 0 : 1;
        if (result != 0) std::fprintf(stderr, "could not write %s\n", qPrintable(positional[1]));
        app.quit();
    });
    QGuiApplication::exec();
    return result;
}
