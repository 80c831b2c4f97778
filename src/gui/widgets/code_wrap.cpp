/*
 * Indents the wrapped part of code lines through block formats and works out where the
 * continuation marks go. A change of text, font or document formats the touched blocks at once,
 * then queues one update of the marks for the next turn of the event loop; a change of the
 * layout's size queues that update alone. One flag keeps the formatting from triggering itself,
 * another merges several requests for marks into one.
 */
#include "gui/widgets/code_wrap.h"

#include <cmath>

#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QPointF>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>

namespace tovalin::gui {

namespace {

// Past the line's own indentation, its continuation goes this many columns further in.
constexpr int kHangColumns = 2;

}  // namespace

// A tab adds a flat four and does not move to a tab stop, so a space and a tab make five. A line
// of whitespace only counts in full.
int leading_columns(const QString& line) {
    int columns = 0;
    for (const QChar c : line) {
        if (c == QLatin1Char(' ')) {
            ++columns;
        } else if (c == QLatin1Char('\t')) {
            columns += 4;
        } else {
            break;
        }
    }
    return columns;
}

// The left margin moves the whole block in and the equal negative text indent pulls its first line
// back. With four leading spaces and a column 8 wide, the margin is (4 + 2) * 8 = 48: the first
// line starts at 0 and its text at 32, while continuations start at 48.
bool hang_code_lines(QTextDocument& document, const QFont& font, int from, int to) {
    const qreal column = QFontMetricsF(font).horizontalAdvance(QLatin1Char(' '));
    bool changed = false;
    QTextBlock block = document.findBlock(std::max(0, from));
    // A position past the text gives an invalid block, which equals none in the loop, so the loop
    // then runs to the document's end.
    const QTextBlock last = document.findBlock(std::max(from, to));
    // One edit for all the lines: the view lays the text out again once, not once a line.
    QTextCursor cursor(&document);
    bool editing = false;
    for (; block.isValid(); block = block.next()) {
        // A line indented past half the box would leave its continuation no room: it hangs no deeper.
        const int columns = std::min(leading_columns(block.text()), 40) + kHangColumns;
        const qreal margin = std::round(columns * column);
        QTextBlockFormat format = block.blockFormat();
        // Blocks that already have their indent are left alone, so a second run over the same text
        // edits nothing and answers false.
        if (std::abs(format.leftMargin() - margin) > 0.01 || std::abs(format.textIndent() + margin) > 0.01) {
            format.setLeftMargin(margin);
            format.setTextIndent(-margin);
            // The edit is opened at the first block that differs, so an unchanged document sees no
            // edit at all.
            if (!editing) {
                cursor.beginEditBlock();
                editing = true;
            }
            cursor.setPosition(block.position());
            cursor.setBlockFormat(format);
            changed = true;
        }
        if (block == last) break;
    }
    if (editing) cursor.endEditBlock();
    return changed;
}

CodeWrap::CodeWrap(QObject* parent) : QObject(parent) {}

// Null before a document is set, and again once it is destroyed, as the QPointer clears itself.
QTextDocument* CodeWrap::text_document() const { return document_ ? document_->textDocument() : nullptr; }

void CodeWrap::set_document(QQuickTextDocument* document) {
    if (document == document_) return;
    // This still reads the old document, so it must come before the assignment below.
    if (QTextDocument* old = text_document()) {
        disconnect(old, nullptr, this, nullptr);
        if (old->documentLayout()) disconnect(old->documentLayout(), nullptr, this, nullptr);
    }
    document_ = document;
    if (QTextDocument* doc = text_document()) {
        connect(doc, &QTextDocument::contentsChange, this, &CodeWrap::on_contents_change);
        if (doc->documentLayout()) {
            // A new width can wrap lines differently without any change of text, so the marks also
            // follow the layout's size.
            connect(doc->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this, [this]() {
                if (marks_queued_) return;
                marks_queued_ = true;
                QMetaObject::invokeMethod(this, &CodeWrap::update_marks, Qt::QueuedConnection);
            });
        }
        // Text already in the document sends no contentsChange, so it is formatted here by hand.
        on_contents_change(0, 0, doc->characterCount());
    }
    Q_EMIT documentChanged();
}

void CodeWrap::set_font(const QFont& font) {
    if (font == font_) return;
    font_ = font;
    if (QTextDocument* doc = text_document()) on_contents_change(0, 0, doc->characterCount());
    Q_EMIT fontChanged();
}

void CodeWrap::on_contents_change(int position, int removed, int added) {
    (void)removed;
    // Setting block formats makes the document report a change, which comes straight back here;
    // without this guard the call would re-enter itself.
    if (hanging_) return;
    QTextDocument* doc = text_document();
    if (!doc) return;
    hanging_ = true;
    // Text set anew starts from plain blocks; text added takes the format of the block it went into.
    hang_code_lines(*doc, font_, position, position + added);
    hanging_ = false;
    if (!marks_queued_) {
        marks_queued_ = true;
        QMetaObject::invokeMethod(this, &CodeWrap::update_marks, Qt::QueuedConnection);
    }
}

void CodeWrap::update_marks() {
    // Cleared first, so that a change from here on can queue another update.
    marks_queued_ = false;
    QVariantList marks;
    QTextDocument* doc = text_document();
    if (doc && doc->documentLayout()) {
        const qreal column = QFontMetricsF(font_).horizontalAdvance(QLatin1Char(' '));
        const qreal margin = doc->documentMargin();
        for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
            const QTextLayout* layout = block.layout();
            if (!layout || layout->lineCount() < 2) continue;
            const QRectF box = doc->documentLayout()->blockBoundingRect(block);
            // Two columns left of the continuation is where the line's own text begins: with a
            // margin of 48 and a column of 8, x is 32 plus the document margin.
            const qreal x = margin + block.blockFormat().leftMargin() - kHangColumns * column;
            for (int i = 1; i < layout->lineCount(); ++i) {
                // A line's y counts from the top of its block, so the block's own y is added.
                marks.append(QPointF(x, box.y() + layout->lineAt(i).y()));
            }
        }
    }
    if (marks == marks_) return;
    marks_ = std::move(marks);
    Q_EMIT marksChanged();
}

}  // namespace tovalin::gui
