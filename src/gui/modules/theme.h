#pragma once
// The window's theme for QML: Material palette colours by name and glyphs of the Material icon font.
//   color: Theme.color("GREY_800")        text: Theme.icon("check_circle")
// An unknown name is a programming error: it is reported as a warning (which fails the QML load
// tests) and drawn in a loud magenta so that it shows on screen too.

#include <QColor>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QGuiApplication;

namespace tovalin::gui {

// The application-wide colours that Qt's own text rendering reads (Markdown links, selections), set
// for the dark theme.
void install_dark_palette();

class Theme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString iconFont READ iconFont CONSTANT)
    Q_PROPERTY(QString monoFont READ monoFont CONSTANT)
    // The width of a thin outline: half a pixel, or a whole one where the window is drawn in software,
    // which draws no line thinner than a pixel.
    Q_PROPERTY(qreal hairline READ hairline CONSTANT)

public:
    explicit Theme(QObject* parent = nullptr);

    Q_INVOKABLE QColor color(const QString& name) const;
    // The colour at `opacity` (0 to 1), as for hover overlays ("WHITE" at 0.04).
    Q_INVOKABLE QColor withOpacity(const QString& name, double opacity) const;
    Q_INVOKABLE QString icon(const QString& name) const;

    QString iconFont() const;
    // The code font: the first of "Consolas, Monaco" the machine has, else its monospace font.
    QString monoFont() const;
    qreal hairline() const;
};

}  // namespace tovalin::gui
