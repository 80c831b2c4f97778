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

class MarkdownStyler : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // For a view whose Markdown changes while a reply streams: `laidOut` follows `markdown`, the
    // first text at once, later ones once at the end of the event loop's turn, so pieces that
    // arrive together cost one layout instead of one each.
    // MarkdownStyler { id: styler; markdown: root.markdown }  text: styler.html(styler.laidOut, font)
    Q_PROPERTY(QString markdown READ markdown WRITE set_markdown NOTIFY markdownChanged)
    Q_PROPERTY(QString laidOut READ laid_out NOTIFY laidOutChanged)

public:
    explicit MarkdownStyler(QObject* parent = nullptr);
    // TextEdit { textFormat: TextEdit.RichText; text: styler.html(markdown, font) }
    Q_INVOKABLE QString html(const QString& markdown, const QFont& font) const;

    QString markdown() const { return markdown_; }
    void set_markdown(const QString& markdown);
    QString laid_out() const { return laid_out_; }

Q_SIGNALS:
    void markdownChanged();
    void laidOutChanged();

private:
    void take_markdown();

    QString markdown_;
    QString laid_out_;
    bool taken_once_ = false;
    bool take_posted_ = false;
};

}  // namespace tovalin::gui
