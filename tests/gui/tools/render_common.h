#pragma once
// What the dialog render tools share: the dark Material look, their command line
// (<out_dir> [--lang code]), a short settle of the event loop, and the dialog layer in a 1200×800
// view whose pictures are saved as <out_dir>/<name>[_<lang>].png.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <QColor>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickView>
#include <QTimer>
#include <QUrl>

#include "gui/i18n/i18n.h"
#include "gui/modules/dialog_page.h"
#include "gui/modules/qml_setup.h"
#include "gui/modules/theme.h"

namespace tovalin::gui::render {

inline void settle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Before the application object is made.
inline void prefer_dark_theme() { qputenv("QT_QUICK_CONTROLS_MATERIAL_THEME", "Dark"); }

// After it is made.
inline void use_dark_material() {
    QQuickStyle::setStyle(QStringLiteral("Material"));
    install_dark_palette();
}

struct RenderArgs {
    std::filesystem::path out;
    std::string suffix;  // "_<lang>" or empty
};

// Reads <out_dir> [--lang code], sets the language and makes the folder; nullopt (after a message)
// when the command line is wrong.
inline std::optional<RenderArgs> parse_render_args(const char* tool) {
    QStringList args = QGuiApplication::arguments();
    args.removeFirst();
    QString lang;
    QStringList positional;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == "--lang" && i + 1 < args.size()) lang = args[++i];
        else positional << args[i];
    }
    if (positional.size() != 1) {
        std::fprintf(stderr, "usage: %s <out_dir> [--lang code]\n", tool);
        return std::nullopt;
    }
    if (!lang.isEmpty() && !set_language(lang.toStdString(), /*save_to_config=*/false)) {
        std::fprintf(stderr, "unknown language %s\n", qPrintable(lang));
        return std::nullopt;
    }
    RenderArgs result{positional[0].toStdString(), lang.isEmpty() ? "" : "_" + lang.toStdString()};
    std::filesystem::create_directories(result.out);
    return result;
}

// The dialog layer (over its page) in a shown 1200×800 view.
class DialogLayerView {
public:
    explicit DialogLayerView(RenderArgs args) : args_(std::move(args)) {
        page_.set_size(1200, 800);
        DialogPage::set_instance(&page_);
        add_module_import_path(*view_.engine());
        view_.setResizeMode(QQuickView::SizeRootObjectToView);
        view_.setColor(QColor("#212121"));
        view_.resize(1200, 800);
        view_.setSource(QUrl(QStringLiteral("qrc:/Tovalin/Gui/DialogLayer.qml")));
        if (ready()) view_.show();
        else
            for (const auto& e : view_.errors()) std::fprintf(stderr, "%s\n", qPrintable(e.toString()));
    }
    ~DialogLayerView() { DialogPage::set_instance(nullptr); }
    DialogLayerView(const DialogLayerView&) = delete;
    DialogLayerView& operator=(const DialogLayerView&) = delete;

    bool ready() const { return view_.status() == QQuickView::Ready; }
    QQuickView& view() { return view_; }
    DialogPage* page() { return &page_; }

    // Lets animations settle for `wait` ms, then saves the picture and prints its path.
    void grab(const std::string& name, int wait = 700) {
        settle(wait);
        save(name);
    }
    void save(const std::string& name) {
        const auto file = args_.out / (name + args_.suffix + ".png");
        if (!view_.grabWindow().save(QString::fromStdString(file.string()))) ++failures_;
        std::printf("%s\n", file.c_str());
    }
    // The tool's exit status.
    int status() const { return failures_ == 0 ? 0 : 1; }

private:
    RenderArgs args_;
    DialogPage page_{nullptr};
    QQuickView view_;
    int failures_ = 0;
};

}  // namespace tovalin::gui::render
