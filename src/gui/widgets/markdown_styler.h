#pragma once
// Qt's Markdown import marks code but gives it no colours: fenced blocks and `inline code` would
// read as plain monospace text on the bubble. This gives them the chat's code colours (a GREY_900
// background, inline code in ORANGE_300), after the view has taken its Markdown.

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <QQuickTextDocument>

class QTextDocument;

namespace tovalin::gui {

// Colours the code of a document made from Markdown; other text is left as it is.
void style_markdown_code(QTextDocument* document);

// Replaces the document's content with `markdown`, its code coloured, in one edit: the document's
// layout runs once at the end. Qt's Markdown import lays a shown document out again after every piece
// it inserts, which grows with the square of a table's cells (a 20-row table took seconds).
void show_markdown(QTextDocument* document, const QString& markdown);

class MarkdownStyler : public QObject {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit MarkdownStyler(QObject* parent = nullptr);
    // TextEdit { onTextChanged: styler.style(textDocument) }
    Q_INVOKABLE void style(QQuickTextDocument* document);
    // The view's content made from `markdown` (its images made links, its code coloured), for a
    // TextEdit given no text of its own:
    // TextEdit { Component.onCompleted: styler.show(textDocument, markdown); onMarkdownChanged: ... }
    // The same text again changes nothing.
    Q_INVOKABLE void show(QQuickTextDocument* document, const QString& markdown);
    // The text a Markdown view may be given: its images made links (markdown_images.h).
    // TextEdit { text: styler.safe(markdown) }
    Q_INVOKABLE QString safe(const QString& markdown) const;

private:
    bool styling_ = false;  // changing formats can report a change of the text: ignore our own
    QString shown_;
    bool has_shown_ = false;
};

}  // namespace tovalin::gui
