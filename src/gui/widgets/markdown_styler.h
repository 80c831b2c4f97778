#pragma once
// Qt's Markdown import marks code but gives it no colours: fenced blocks and `inline code` would
// read as plain monospace text on the bubble. This gives them the chat's code colours (a GREY_900
// background, inline code in ORANGE_300).
//
// A view is not given Markdown directly: Qt's Markdown import inserts piece by piece, and a view's
// document lays itself out again after every piece (a table once per cell), which held the window
// for seconds on a long answer. The Markdown is read into a document that has no layout, coloured
// there, and copied into the view's document in one edit, which the view lays out once.

#include <filesystem>
#include <memory>
#include <optional>

#include <QFont>
#include <QFutureWatcher>
#include <QObject>
#include <QPointer>
#include <QQuickTextDocument>
#include <QtQml/qqmlregistration.h>

#include "gui/widgets/frame_wait.h"

class QMimeData;
class QTextDocument;
class QThread;
class QThreadPool;

namespace tovalin::gui {

// Colours the code of a document made from Markdown; other text is left as it is.
void style_markdown_code(QTextDocument* document);

// Gives the blocks of a document made from Markdown the space a reader expects between paragraphs,
// lists, code and headings.
void space_markdown_blocks(QTextDocument* document);

// Markdown read into a document of its own (no layout), ready to be copied into a shown one. The
// document belongs to the thread named when it was read and is deleted there.
struct ReadMarkdown {
    QString markdown;
    QFont font;
    std::shared_ptr<QTextDocument> document;  // none for empty Markdown
    bool hides_blocks = false;  // blocks that only give an ordered list its first number, hidden
};

// Reads `markdown` in `font`: its images made links (markdown_images.h, under `image_root`), its code
// coloured, its tables made ready for their grid and its quotes for their bars, and its ordered lists
// numbered from the number written on their first items. Lays nothing out, so
// it runs on any thread; the document read is handed to `owner` (the thread that shows it).
ReadMarkdown read_markdown(const QString& markdown, const QFont& font, const std::optional<std::filesystem::path>& image_root,
                           QThread* owner);

// Replaces what `document` holds with `read` in one edit, so a shown document is laid out once.
void show_markdown(QTextDocument& document, const ReadMarkdown& read);

// Both at once, with the program's image folder.
void fill_markdown_document(QTextDocument& document, const QString& markdown, const QFont& font);

// What copying `from`..`to` of a shown Markdown document puts on the clipboard: the plain text (with
// the list items' numbers and bullets when more than one block is copied) and the HTML, whose ordered
// lists start at the numbers shown and which leaves out the hidden items that give them those numbers.
QMimeData* markdown_selection_mime(QTextDocument& document, int from, int to);

// The one thread that reads (and draws, markdown_picture.h) the Markdown of the views given new text,
// in the order it was given.
QThreadPool& markdown_reader_pool();

// Returns once the Markdown given to views so far has been read (tests).
void wait_for_markdown_reads();

// Fills a Markdown view's document from C++:
//   TextEdit { id: edit; textFormat: TextEdit.RichText
//              MarkdownStyler { id: styler; markdown: ...; font: edit.font }
//              Component.onCompleted: styler.target = textDocument }
// (a view fills its document from its `text` when it completes, so the target is set after).
// While a reply streams its Markdown changes often: the view follows `markdown` (the first text at
// once, later ones once at the end of the event loop's turn), so the pieces that arrive together
// cost one layout instead of one each. Later texts are read on a worker thread while the window
// draws; the view takes what was read at most once a frame, right after the frame that drew the
// last one, so text that comes faster than the frames is laid out once a frame.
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
    // Copies a selection of the view (markdown_selection_mime); answers whether there was one.
    Q_INVOKABLE bool copySelection(int from, int to);

Q_SIGNALS:
    void markdownChanged();
    void fontChanged();
    void targetChanged();
    // The target took new text.
    void filled();

private:
    // Starts reading the latest Markdown unless the view shows it, or will once what is read now is.
    void take_markdown();
    // Takes at the end of this turn of the event loop (once, however often asked).
    void post_take();
    // The Markdown the view shows, or will once what was read is shown.
    const QString& coming() const;
    void read_done();
    // Shows what was read, unless the frame that draws the last fill is still to come.
    void show_read();
    void fill_target();
    // After a fill, the next one waits for the frame that draws it (or, should none come, a moment).
    void wait_for_frame();

    QString markdown_;
    QString taken_;  // the Markdown the target shows
    QFont font_;
    QPointer<QQuickTextDocument> target_;
    bool taken_once_ = false;
    bool take_posted_ = false;
    bool reading_ = false;  // `reader_` reads a text; what comes meanwhile waits for it
    QFutureWatcher<std::shared_ptr<const ReadMarkdown>> reader_;
    std::shared_ptr<const ReadMarkdown> read_;  // read, not shown yet
    FrameWait frame_wait_{this, [this] { return read_ != nullptr; }, [this] { show_read(); }};
};

}  // namespace tovalin::gui
