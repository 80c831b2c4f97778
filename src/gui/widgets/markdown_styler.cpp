#include "gui/widgets/markdown_styler.h"

#include <algorithm>

#include <QCoreApplication>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QClipboard>
#include <QMimeData>
#include <QRegularExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextList>
#include <QThread>
#include <QThreadPool>

#include "gui/modules/serial_pool.h"
#include "gui/modules/theme_palette.h"
#include "gui/widgets/markdown_containers.h"
#include "gui/widgets/markdown_images.h"
#include "gui/widgets/markdown_table_grid.h"

namespace tovalin::gui {

void style_markdown_code(QTextDocument* document) {
    if (!document) return;
    const QColor code_background = QColor::fromRgba(*palette_argb("GREY_900"));
    const QColor inline_code = QColor::fromRgba(*palette_argb("ORANGE_300"));
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        const QTextBlockFormat format = block.blockFormat();
        if (format.hasProperty(QTextFormat::BlockCodeFence) || format.nonBreakableLines()) {
            QTextBlockFormat code;
            code.setBackground(code_background);
            // Code that is not a fenced block of its own (indented code) wraps too: a line that does
            // not break runs past the bubble and is cut off at the chat's edge.
            code.setNonBreakableLines(false);
            code.setLeftMargin(8);
            code.setRightMargin(8);
            cursor.setPosition(block.position());
            cursor.mergeBlockFormat(code);
            // Text nodes draw character backgrounds, so the block's lines carry the colour as well.
            QTextCharFormat chars;
            chars.setBackground(code_background);
            cursor.setPosition(block.position() + std::max(block.length() - 1, 0), QTextCursor::KeepAnchor);
            cursor.mergeCharFormat(chars);
            continue;
        }
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid() || !fragment.charFormat().fontFixedPitch()) continue;
            QTextCharFormat format;
            format.setForeground(inline_code);
            format.setBackground(code_background);
            cursor.setPosition(fragment.position());
            cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
            cursor.mergeCharFormat(format);
        }
    }
    cursor.endEditBlock();
}

void space_markdown_blocks(QTextDocument* document) {
    if (!document) return;
    // Qt's import gives paragraphs a margin in points, and none for a font sized in pixels (the chat's).
    constexpr qreal paragraph = 8;
    constexpr qreal above_heading = 12;
    constexpr qreal under_heading = 4;
    const auto is_code = [](const QTextBlock& block) {
        const QTextBlockFormat format = block.blockFormat();
        return format.hasProperty(QTextFormat::BlockCodeFence) || format.background().style() != Qt::NoBrush;
    };
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        QTextCursor at(block);
        if (at.currentTable()) continue;  // a cell keeps to its padding
        const QTextBlock next = block.next();
        QTextBlockFormat spacing;
        // (Margins the import gave in points are replaced.) The empty block the import leaves around a
        // table lays out as nothing, and a margin of its own would lie between the table and the text.
        spacing.setTopMargin(0);
        spacing.setBottomMargin(0);
        const bool empty = block.text().isEmpty();
        if (!empty && block.blockFormat().headingLevel() > 0) {
            spacing.setTopMargin(above_heading);
            spacing.setBottomMargin(under_heading);
        } else if (!empty && is_code(block)) {
            // A code block's lines stand together, a list's items too; the space follows the last.
            if (!next.isValid() || !is_code(next)) spacing.setBottomMargin(paragraph);
        } else if (!empty && block.textList()) {
            // The space follows a list's last item; a list that starts right after it (another kind
            // of list, as deep or less) stands apart too, a list nested in the item does not.
            const QTextList* following = next.isValid() ? next.textList() : nullptr;
            const bool new_list = following && following != block.textList() && following->item(0) == next &&
                                  following->format().indent() <= block.textList()->format().indent();
            if (!following || new_list) spacing.setBottomMargin(paragraph);
        } else if (!empty) {
            spacing.setBottomMargin(paragraph);
        }
        // (The first block's top margin and the last one's bottom margin lay out as nothing.)
        at.mergeBlockFormat(spacing);
    }
    cursor.endEditBlock();
}

namespace {

std::string without_remote_images(const QString& markdown, const std::optional<std::filesystem::path>& image_root) {
    const QByteArray utf8 = markdown.toUtf8();
    return markdown_without_remote_images(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())), image_root);
}

// Marks a block that stands before an ordered list's first item only to give the list its number.
constexpr int kListNumberPad = QTextFormat::UserProperty + 0x4e50;
// A list said to start further on shows its numbers as text (a year at a line's start is read as a
// list's number; a late piece of a long list starts at its hundreds), and so do those past the most
// hidden items a document holds: each hidden item is a block to make, copy and lay out, and the piece
// of a long list that starts at 900 cost hundreds of them on every update while it streamed.
constexpr long kMostPaddedStart = 99;
constexpr long kMostHiddenItems = 400;

// Shows the numbers of `list`'s items as text at the start of each, from `start` on, instead of the
// list's own: the items leave the list, keep its indent, and hang their number in the margin where
// the list drew it (right-aligned, a blank before the text), in the text's plain font.
void number_as_text(QTextDocument& document, QTextList* list, long start) {
    QString suffix = list->format().numberSuffix();
    if (suffix.isEmpty()) suffix = QStringLiteral(".");
    std::vector<QTextBlock> items;
    for (int k = 0; k < list->count(); ++k) items.push_back(list->item(k));
    const QFontMetricsF metrics(document.defaultFont());
    QTextCharFormat number_format;
    number_format.setFontWeight(QFont::Normal);
    number_format.setFontItalic(false);
    number_format.setFontFixedPitch(false);
    QTextCursor cursor(&document);
    long number = start;
    for (const QTextBlock& item : items) {
        list->remove(item);  // the block keeps the list's indent
        const QString text = QString::number(number++) + suffix + QLatin1Char(' ');
        const qreal width = metrics.horizontalAdvance(text);
        QTextBlockFormat hanging;
        hanging.setTextIndent(-width);
        // A number wider than the indent moves the text on rather than leave the bubble at its left.
        const qreal room = item.blockFormat().indent() * document.indentWidth() + item.blockFormat().leftMargin();
        if (width > room) hanging.setLeftMargin(item.blockFormat().leftMargin() + width - room);
        cursor.setPosition(item.position());
        cursor.mergeBlockFormat(hanging);
        QTextCharFormat format = item.charFormat();
        format.merge(number_format);
        cursor.insertText(text, format);
    }
}

// Qt 6.4's Markdown reader numbers every ordered list from 1, whatever number its first item has. A
// list that starts at another number (one a model went on with after a paragraph or code between its
// items, or a long list's later piece) is given empty, hidden items before its first, so that its items
// show the numbers written; one that starts further on than padding serves (a year at a line's start,
// a late piece of a list of thousands) shows its numbers as text. The lists are matched with the
// text's by their order; where the text reads as another number of ordered lists than the document
// holds, nothing is changed. Answers whether it hid blocks.
bool keep_list_numbers(QTextDocument& document, std::string_view markdown) {
    const std::vector<long> starts = ordered_list_starts(markdown);
    if (std::none_of(starts.begin(), starts.end(), [](long start) { return start != 1; })) return false;
    std::vector<QTextList*> lists;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        QTextList* list = block.textList();
        if (list && list->format().style() == QTextListFormat::ListDecimal && std::find(lists.begin(), lists.end(), list) == lists.end())
            lists.push_back(list);
    }
    if (lists.size() != starts.size()) return false;
    bool hid = false;
    long budget = kMostHiddenItems;
    QTextCursor cursor(&document);
    cursor.beginEditBlock();
    for (std::size_t i = 0; i < lists.size(); ++i) {
        if (starts[i] <= 1) continue;
        if (starts[i] > kMostPaddedStart || starts[i] - 1 > budget) {
            number_as_text(document, lists[i], starts[i]);
            continue;
        }
        budget -= starts[i] - 1;
        const int first = lists[i]->item(0).position();
        cursor.setPosition(first);
        // The empty block a split leaves before the cursor keeps the item's format, and its list.
        for (long n = 1; n < starts[i]; ++n) cursor.insertBlock();
        QTextBlockFormat pad;
        pad.setProperty(kListNumberPad, true);
        for (QTextBlock block = document.findBlock(first); block.isValid() && block.text().isEmpty() &&
                                                          block.position() < cursor.position();
             block = block.next()) {
            QTextCursor(block).mergeBlockFormat(pad);
            block.setVisible(false);
            hid = true;
        }
    }
    // A view takes the document's first block into a block of its own, which keeps its format and its
    // list: a hidden item there would not count. A block outside the list goes first instead.
    if (hid && document.begin().textList()) {
        cursor.setPosition(0);
        cursor.insertBlock();
        QTextBlock lead = document.begin();
        lead.textList()->remove(lead);
        QTextBlockFormat pad;
        pad.setProperty(kListNumberPad, true);
        QTextCursor(lead).setBlockFormat(pad);
        lead.setVisible(false);
    }
    cursor.endEditBlock();
    return hid;
}

// A loose list (a blank line between two of its items) shows its items apart, as paragraphs; Qt's
// reader makes every list tight. The lists are matched with the text's by their order; where the text
// reads as another number of lists than the document holds, nothing is changed.
void space_loose_lists(QTextDocument& document, std::string_view markdown) {
    const std::vector<MarkdownContainers::List> written = markdown_lists(markdown);
    if (std::none_of(written.begin(), written.end(), [](const auto& list) { return list.loose; })) return;
    std::vector<QTextList*> lists;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        QTextList* list = block.textList();
        if (list && std::find(lists.begin(), lists.end(), list) == lists.end()) lists.push_back(list);
    }
    if (lists.size() != written.size()) return;
    QTextBlockFormat apart;
    apart.setBottomMargin(8);
    for (std::size_t i = 0; i < lists.size(); ++i) {
        if (!written[i].loose) continue;
        // Each item but the last ends with the room of a paragraph (its last block: a nested list or
        // a paragraph of the item ends it).
        for (int k = 0; k + 1 < lists[i]->count(); ++k) {
            QTextBlock end = lists[i]->item(k + 1).previous();
            if (end.isValid()) QTextCursor(end).mergeBlockFormat(apart);
        }
    }
}

// Qt draws a list item's number or bullet in the format of the item's block, which the reader takes
// from the text around it: bold where the whole item is bold, the code font after a code block. Every
// item gets the document's plain font for it, so all numbers have one weight and one place.
void steady_list_markers(QTextDocument& document) {
    QTextCharFormat plain;
    plain.setFont(document.defaultFont());
    QTextCursor cursor(&document);
    cursor.beginEditBlock();
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        if (!block.textList()) continue;
        cursor.setPosition(block.position());
        cursor.setBlockCharFormat(plain);
    }
    cursor.endEditBlock();
}

// Lists nested deeper than this many levels are drawn at its indent: a reader's limit to nesting
// still leaves too little room at a bubble's width.
constexpr int kMostDrawnListIndent = 6;

void flatten_deep_lists(QTextDocument& document) {
    std::vector<QTextList*> seen;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        if (block.blockFormat().indent() > kMostDrawnListIndent) {
            QTextBlockFormat format = block.blockFormat();
            format.setIndent(kMostDrawnListIndent);
            QTextCursor(block).setBlockFormat(format);
        }
        QTextList* list = block.textList();
        if (!list || list->format().indent() <= kMostDrawnListIndent || std::find(seen.begin(), seen.end(), list) != seen.end()) continue;
        seen.push_back(list);
        QTextListFormat format = list->format();
        format.setIndent(kMostDrawnListIndent);
        list->setFormat(format);
    }
}

// Whether the last line of `text` lies inside a fenced code block (its closing fence not come yet).
bool ends_inside_fence(QStringView text) {
    QChar fence_char;
    qsizetype fence_length = 0;
    for (QStringView line : text.split(u'\n')) {
        qsizetype indent = 0;
        while (indent < line.size() && indent < 4 && line[indent] == u' ') ++indent;
        if (indent > 3 || indent >= line.size()) continue;
        const QChar c = line[indent];
        if (c != u'`' && c != u'~') continue;
        qsizetype run = 0;
        while (indent + run < line.size() && line[indent + run] == c) ++run;
        if (run < 3) continue;
        if (fence_length == 0) {
            fence_char = c;
            fence_length = run;
        } else if (c == fence_char && run >= fence_length && line.mid(indent + run).trimmed().isEmpty()) {
            fence_length = 0;
        }
    }
    return fence_length > 0;
}

// Markdown that differs from what is shown only by blank characters at its end shows the same
// document (outside a fenced code block, where trailing blank lines are code): an answer's final text
// is usually its streamed text trimmed, and laying the last block out again for it cost a frame.
bool shows_the_same(const QString& shown, const QString& markdown) {
    const auto end_of = [](const QString& text) {
        qsizetype end = text.size();
        while (end > 0 && text[end - 1].isSpace()) --end;
        return end;
    };
    const qsizetype end = end_of(markdown);
    if (end != end_of(shown) || QStringView(markdown).first(end) != QStringView(shown).first(end)) return false;
    return !ends_inside_fence(QStringView(markdown).first(end));
}

}  // namespace

QMimeData* markdown_selection_mime(QTextDocument& document, int from, int to) {
    auto* mime = new QMimeData;
    from = std::clamp(from, 0, document.characterCount() - 1);
    to = std::clamp(to, 0, document.characterCount() - 1);
    if (from > to) std::swap(from, to);
    QTextCursor selection(&document);
    selection.setPosition(from);
    selection.setPosition(to, QTextCursor::KeepAnchor);
    // The plain text: a selection of more than one block gives each list item its number or bullet.
    const QTextBlock first = document.findBlock(from);
    const QTextBlock last = document.findBlock(to);
    QString text;
    std::vector<long> starts;  // the first number shown of each ordered list in the selection, in order
    std::vector<QTextList*> seen;
    for (QTextBlock block = first; block.isValid(); block = block.next()) {
        if (block.isVisible()) {
            const int begin = std::max(from, block.position()) - block.position();
            const int end = std::min(to, block.position() + block.length() - 1) - block.position();
            if (QTextList* list = block.textList()) {
                const QTextListFormat format = list->format();
                if (std::find(seen.begin(), seen.end(), list) == seen.end()) {
                    seen.push_back(list);
                    if (format.style() == QTextListFormat::ListDecimal) starts.push_back(list->itemNumber(block) + 1);
                }
                if (first != last && begin == 0) {
                    text += QString(2 * std::max(format.indent() - 1, 0), QLatin1Char(' '));
                    text += format.style() == QTextListFormat::ListDecimal ? list->itemText(block) + QLatin1Char(' ') : QStringLiteral("- ");
                }
            }
            text += block.text().mid(begin, std::max(end - begin, 0));
            if (block != last) text += QLatin1Char('\n');
        }
        if (block == last) break;
    }
    mime->setText(text);
    // The HTML: each ordered list starting at the number it shows, without the hidden items before its
    // first (empty items at its start) or the hidden block before a list at the document's start.
    QString html = QTextDocumentFragment(selection).toHtml();
    static const QRegularExpression padded_list(QStringLiteral("(<ol[^>]*>)(\\s*<li[^>]*-qt-paragraph-type:empty[^>]*><br />\\s*</li>)+"));
    static const QRegularExpression lead(QStringLiteral("(<body[^>]*>\\s*)<p[^>]*-qt-paragraph-type:empty[^>]*><br />\\s*</p>"));
    if (first.blockFormat().hasProperty(kListNumberPad)) html.replace(lead, QStringLiteral("\\1"));
    html.replace(padded_list, QStringLiteral("\\1"));
    qsizetype at = 0;
    for (const long start : starts) {
        at = html.indexOf(QStringLiteral("<ol"), at);
        if (at < 0) break;
        at += 3;
        if (start != 1) html.insert(at, QStringLiteral(" start=\"%1\"").arg(start));
    }
    mime->setHtml(html);
    return mime;
}

QThreadPool& markdown_reader_pool() {
    // Reading uses the application's fonts: it ends before the application does.
    static QThreadPool& pool = serial_pool(QStringLiteral("markdown-reader"));
    return pool;
}

ReadMarkdown read_markdown(const QString& markdown, const QFont& font, const std::optional<std::filesystem::path>& image_root,
                           QThread* owner) {
    ReadMarkdown read;
    read.markdown = markdown;
    read.font = font;
    if (markdown.isEmpty()) return read;
    // Qt's Markdown import inserts piece by piece; a document whose layout was never asked for has
    // none, so those inserts cost no layout.
    auto source = std::make_unique<QTextDocument>();
    source->setDefaultFont(font);
    // Nesting past the reader's limit is text (a hostile answer nests thousands deep).
    const std::string cleaned = markdown_within_nesting(without_remote_images(markdown, image_root));
    source->setMarkdown(QString::fromStdString(cleaned));
    steady_list_markers(*source);
    style_markdown_code(source.get());
    space_markdown_blocks(source.get());
    space_loose_lists(*source, cleaned);
    flatten_deep_lists(*source);
    prepare_markdown_tables(*source);
    prepare_markdown_quotes(*source);
    read.hides_blocks = keep_list_numbers(*source, cleaned);
    // (Again: an item split for hidden items before it took the format of its first characters.)
    steady_list_markers(*source);
    // Copying from it makes objects of its own (its frames): they belong to the thread that shows it,
    // and so does it. Where the last holder lets go on another thread, it goes in its own.
    if (owner != source->thread()) source->moveToThread(owner);
    read.document = std::shared_ptr<QTextDocument>(source.release(), [](QTextDocument* document) {
        if (document->thread() == QThread::currentThread()) delete document;
        else document->deleteLater();
    });
    return read;
}

void show_markdown(QTextDocument& document, const ReadMarkdown& read) {
    const bool undo = document.isUndoRedoEnabled();
    document.setUndoRedoEnabled(false);
    QTextCursor edit(&document);
    edit.beginEditBlock();
    edit.select(QTextCursor::Document);
    edit.removeSelectedText();
    edit.setBlockFormat({});
    edit.setBlockCharFormat({});
    if (read.document) {
        edit.insertFragment(QTextDocumentFragment(read.document.get()));
        // The fragment's first block joins the (empty) block it lands in, whose format stays: it
        // takes its own again (a list item's comes with its list already).
        const QTextBlock first = read.document->begin();
        if (!first.textList()) {
            QTextCursor at(document.begin());
            at.setBlockFormat(first.blockFormat());
            at.setBlockCharFormat(first.charFormat());
        }
        // A copy shows every block: the hidden ones are hidden again.
        if (read.hides_blocks) {
            for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
                if (block.blockFormat().hasProperty(kListNumberPad)) block.setVisible(false);
        }
    }
    edit.endEditBlock();
    document.setUndoRedoEnabled(undo);
}

void fill_markdown_document(QTextDocument& document, const QString& markdown, const QFont& font) {
    show_markdown(document, read_markdown(markdown, font, local_image_root(), document.thread()));
}

void wait_for_markdown_reads() { markdown_reader_pool().waitForDone(); }

MarkdownStyler::MarkdownStyler(QObject* parent) : QObject(parent) {
    connect(&reader_, &QFutureWatcherBase::finished, this, &MarkdownStyler::read_done);
}

void MarkdownStyler::set_markdown(const QString& markdown) {
    if (markdown == markdown_) return;
    markdown_ = markdown;
    Q_EMIT markdownChanged();
    if (!taken_once_) {
        // A view just made shows its text at once: its height is right from its first frame.
        taken_once_ = true;
        taken_ = markdown_;
        fill_target();
        return;
    }
    post_take();
}

void MarkdownStyler::post_take() {
    if (take_posted_) return;
    take_posted_ = true;
    // Queued on this object: dropped if the view goes first.
    QMetaObject::invokeMethod(
        this,
        [this]() {
            take_posted_ = false;
            take_markdown();
        },
        Qt::QueuedConnection);
}

const QString& MarkdownStyler::coming() const { return read_ ? read_->markdown : taken_; }

void MarkdownStyler::take_markdown() {
    if (reading_) return;  // read_done takes again
    const QString& coming = this->coming();
    if (markdown_ == coming) return;
    if (!target_) {
        // No view yet: the view, once set, is filled with it.
        taken_ = markdown_;
        read_.reset();
        return;
    }
    if (shows_the_same(coming, markdown_)) {
        if (!read_) taken_ = markdown_;
        return;
    }
    reading_ = true;
    run_in(markdown_reader_pool(), reader_, [markdown = markdown_, font = font_, root = local_image_root(), owner = thread()]() {
        return std::make_shared<const ReadMarkdown>(read_markdown(markdown, font, root, owner));
    });
}

void MarkdownStyler::read_done() {
    reading_ = false;
    if (reader_.future().resultCount() > 0) read_ = reader_.result();
    show_read();
    // Text that came meanwhile is read next, while the window draws this.
    if (markdown_ != coming()) post_take();
}

void MarkdownStyler::show_read() {
    if (!read_ || frame_wait_.holding()) return;
    const std::shared_ptr<const ReadMarkdown> read = std::move(read_);
    // Read in a font the view no longer has: read again.
    if (read->font != font_) {
        post_take();
        return;
    }
    taken_ = read->markdown;
    if (!target_ || !target_->textDocument()) return;
    show_markdown(*target_->textDocument(), *read);
    wait_for_frame();
    Q_EMIT filled();
}

void MarkdownStyler::wait_for_frame() {
    const auto* view = target_ ? qobject_cast<QQuickItem*>(target_->parent()) : nullptr;
    frame_wait_.hold(view ? view->window() : nullptr);
}

bool MarkdownStyler::copySelection(int from, int to) {
    if (!target_ || !target_->textDocument() || from == to) return false;
    QGuiApplication::clipboard()->setMimeData(markdown_selection_mime(*target_->textDocument(), from, to));
    return true;
}

void MarkdownStyler::set_font(const QFont& font) {
    if (font == font_) return;
    font_ = font;
    Q_EMIT fontChanged();
    fill_target();
}

void MarkdownStyler::set_target(QQuickTextDocument* target) {
    if (target == target_) return;
    target_ = target;
    Q_EMIT targetChanged();
    fill_target();
}

void MarkdownStyler::fill_target() {
    if (!target_ || !target_->textDocument()) return;
    fill_markdown_document(*target_->textDocument(), taken_, font_);
    wait_for_frame();
    Q_EMIT filled();
}

}  // namespace tovalin::gui
