#pragma once
// Qt's Markdown import marks code but gives it no colours: fenced blocks and `inline code` would
// read as plain monospace text on the bubble. This gives them the chat's code colours (a GREY_900
// background, inline code in ORANGE_300).
//
// A view is not given Markdown directly: Qt's Markdown import inserts piece by piece, and a view's
// document lays itself out again after every piece (a table once per cell), which held the window
// for seconds on a long answer. The Markdown is read into a document that has no layout, coloured
// there, and copied into the view's document in one edit, which the view lays out once.

#include <QFont>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QQuickTextDocument>
#include <QtQml/qqmlregistration.h>

class QTextDocument;

namespace tovalin::gui {

// Colours the code of a document made from Markdown; other text is left as it is.
void style_markdown_code(QTextDocument* document);

// Replaces what `document` holds with `markdown` in `font`: its images made links
// (markdown_images.h), its code coloured. The Markdown is read into a document that has no layout
// and copied in as one edit, so a shown document is laid out once.
void fill_markdown_document(QTextDocument& document, const QString& markdown, const QFont& font);

// Fills a Markdown view's document from C++:
//   TextEdit { id: edit; textFormat: TextEdit.RichText
//              MarkdownStyler { id: styler; markdown: ...; font: edit.font }
//              Component.onCompleted: styler.target = textDocument }
// (a view fills its document from its `text` when it completes, so the target is set after).
// While a reply streams its Markdown changes often: the view follows `markdown` (the first text at
// once, later ones once at the end of the event loop's turn), so the pieces that arrive together
// cost one layout instead of one each. A view on a shown window takes new text at most once a frame,
// right after the frame that drew the last one: a layout and the drawing of a frame never share a
// turn of the event loop, and text that comes faster than the frames is laid out once a frame.
class MarkdownStyler : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString markdown READ markdown WRITE set_markdown NOTIFY markdownChanged)
    Q_PROPERTY(QFont font READ font WRITE set_font NOTIFY fontChanged)
    Q_PROPERTY(QQuickTextDocument* target READ target WRITE set_target NOTIFY targetChanged)

public:
    explicit MarkdownStyler(QObject* parent = nullptr);

    QString markdown() const { return markdown_; }
    void set_markdown(const QString& markdown);
    QFont font() const { return font_; }
    void set_font(const QFont& font);
    QQuickTextDocument* target() const { return target_; }
    void set_target(QQuickTextDocument* target);

Q_SIGNALS:
    void markdownChanged();
    void fontChanged();
    void targetChanged();
    // The target took new text.
    void filled();

private:
    void take_markdown();
    void fill_target();
    void post_take();
    // After a fill, the next take waits for the frame that draws it (or, should none come, a moment).
    void wait_for_frame();
    void frame_drawn();

    QString markdown_;
    QString taken_;  // the Markdown the target shows
    QFont font_;
    QPointer<QQuickTextDocument> target_;
    bool taken_once_ = false;
    bool take_posted_ = false;
    bool waits_for_frame_ = false;
    QMetaObject::Connection frame_watch_;
    QTimer frame_wait_cap_;
};

}  // namespace tovalin::gui
