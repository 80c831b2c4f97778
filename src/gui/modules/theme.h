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

// Qt blinks a focused text field's cursor on a timer of its own, and repaints the field at each
// change even where a cursor delegate draws the cursor: with the delegate's own blink that makes two
// frames every half-second, each a whole window where OpenGL draws it. This turns Qt's blink off and
// keeps the platform's rate for TextCursor, which blinks alone. Called once, before the first window.
void take_over_cursor_blink();

class Theme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString iconFont READ iconFont CONSTANT)
    Q_PROPERTY(QString monoFont READ monoFont CONSTANT)
    // The width of a thin outline: half a pixel, or a whole one where the window is drawn in software,
    // which draws no line thinner than a pixel.
    Q_PROPERTY(qreal hairline READ hairline CONSTANT)
    // How long the text cursor stays shown, then hidden (ms): half the platform's flash time; 0 for a
    // cursor that does not blink.
    Q_PROPERTY(int cursorBlinkInterval READ cursorBlinkInterval CONSTANT)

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
    int cursorBlinkInterval() const;
};

}  // namespace tovalin::gui
