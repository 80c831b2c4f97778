#pragma once
// Qt's Markdown import marks code but gives it no colours: fenced blocks and `inline code` would
// read as plain monospace text on the bubble. This gives them the chat's code colours (a GREY_900
// background, inline code in ORANGE_300).
//
// A view is not given Markdown directly: Qt's Markdown import inserts piece by piece, and a view's
// document lays itself out again after every piece (a table once per cell), which held the window
// for seconds on a long answer. The Markdown is read into a document that has no layout, coloured
// there, and handed to the view as rich text, which the view takes in one edit and lays out once.

#include <QFont>
#include <QObject>
#include <QtQml/qqmlregistration.h>

class QTextDocument;

namespace tovalin::gui {

// Colours the code of a document made from Markdown; other text is left as it is.
void style_markdown_code(QTextDocument* document);

// The rich text a view shows for `markdown` in `font`: its images made links (markdown_images.h),
// its code coloured. The conversion never lays the text out.
QString markdown_view_html(const QString& markdown, const QFont& font);

// The rich text of a Markdown view, made in C++ and read by the view as a property, so the text
// never passes through the QML engine's script heap.
//   TextEdit { id: edit; textFormat: TextEdit.RichText; text: styler.html
//              MarkdownStyler { id: styler; markdown: ...; font: edit.font } }
// While a reply streams its Markdown changes often: `html` follows `markdown` (the first text at
// once, later ones once at the end of the event loop's turn), so the pieces that arrive together
// cost one layout instead of one each. The rich text is made when it is read.
class MarkdownStyler : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString markdown READ markdown WRITE set_markdown NOTIFY markdownChanged)
    Q_PROPERTY(QFont font READ font WRITE set_font NOTIFY fontChanged)
    Q_PROPERTY(QString html READ html NOTIFY htmlChanged)

public:
    explicit MarkdownStyler(QObject* parent = nullptr);

    QString markdown() const { return markdown_; }
    void set_markdown(const QString& markdown);
    QFont font() const { return font_; }
    void set_font(const QFont& font);
    QString html();

Q_SIGNALS:
    void markdownChanged();
    void fontChanged();
    void htmlChanged();

private:
    void take_markdown();

    QString markdown_;
    QString taken_;  // the Markdown `html` shows
    QFont font_;
    QString html_;
    bool html_made_ = false;
    bool taken_once_ = false;
    bool take_posted_ = false;
};

}  // namespace tovalin::gui
