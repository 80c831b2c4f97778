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

class MarkdownStyler : public QObject {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit MarkdownStyler(QObject* parent = nullptr);
    // TextEdit { onTextChanged: styler.style(textDocument) }
    Q_INVOKABLE void style(QQuickTextDocument* document);
    // The text a Markdown view may be given: its images made links (markdown_images.h).
    // TextEdit { text: styler.safe(markdown) }
    Q_INVOKABLE QString safe(const QString& markdown) const;

private:
    bool styling_ = false;  // changing formats can report a change of the text: ignore our own
};

}  // namespace tovalin::gui
