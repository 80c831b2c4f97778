#pragma once
// A code line longer than its box wraps, and its continuation must not read as a line of its own:
// each line of a code view hangs its wrapped part under its own text, indented two columns past the
// line's leading whitespace, and a mark stands in the gap before every continuation.
//
//   TextEdit { id: edit; textFormat: TextEdit.PlainText; wrapMode: TextEdit.Wrap
//              CodeWrap { id: wrap; document: edit.textDocument; font: edit.font } }
//   Repeater { model: wrap.marks; Text { x: modelData.x; y: modelData.y; text: wrap.markText } }

#include <QFont>
#include <QObject>
#include <QPointer>
#include <QQuickTextDocument>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class QTextDocument;

namespace tovalin::gui {

// The columns of leading whitespace of `line` (a tab counts four).
int leading_columns(const QString& line);

// Gives every block of `document` from `from` to `to` (character positions) its hanging indent in
// `font`; answers whether any block changed.
bool hang_code_lines(QTextDocument& document, const QFont& font, int from, int to);

class CodeWrap : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickTextDocument* document READ document WRITE set_document NOTIFY documentChanged)
    Q_PROPERTY(QFont font READ font WRITE set_font NOTIFY fontChanged)
    // Where the marks go: one point ({x, y}, in the view's coordinates) per continuation line.
    Q_PROPERTY(QVariantList marks READ marks NOTIFY marksChanged)
    Q_PROPERTY(QString markText READ markText CONSTANT)

public:
    explicit CodeWrap(QObject* parent = nullptr);

    QQuickTextDocument* document() const { return document_; }
    void set_document(QQuickTextDocument* document);
    QFont font() const { return font_; }
    void set_font(const QFont& font);
    QVariantList marks() const { return marks_; }
    static QString markText() { return QStringLiteral("\u21AA"); }

Q_SIGNALS:
    void documentChanged();
    void fontChanged();
    void marksChanged();

private:
    QTextDocument* text_document() const;
    void on_contents_change(int position, int removed, int added);
    void update_marks();

    QPointer<QQuickTextDocument> document_;
    QFont font_;
    QVariantList marks_;
    bool hanging_ = false;  // inside our own format change
    bool marks_queued_ = false;
};

}  // namespace tovalin::gui
