#include "gui/widgets/markdown_table_grid.h"

#include <algorithm>
#include <cmath>

#include <QAbstractTextDocumentLayout>
#include <QQuickWindow>
#include <QSGNode>
#include <QSGRectangleNode>
#include <QSGTransformNode>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextLayout>
#include <QTextTable>

#include "gui/modules/theme_palette.h"

namespace tovalin::gui {

namespace {

constexpr qreal kCellPadding = 4;
// Space between a table and the text or table above or below it in the same document.
constexpr qreal kTableMargin = 8;

template <typename Visit>
void for_each_table(QTextFrame* frame, const Visit& visit) {
    for (QTextFrame* child : frame->childFrames()) {
        if (auto* table = qobject_cast<QTextTable*>(child)) visit(table);
        for_each_table(child, visit);
    }
}

int quote_level(const QTextBlock& block) { return block.blockFormat().intProperty(QTextFormat::BlockQuoteLevel); }

}  // namespace

void prepare_markdown_tables(QTextDocument& document) {
    // Whether the document shows anything between two positions (text, or another table's cells).
    const auto shows_text = [&document](int from, int to) {
        if (to <= from) return false;
        QTextCursor range(&document);
        range.setPosition(from);
        range.setPosition(to, QTextCursor::KeepAnchor);
        const QString text = range.selectedText();
        return std::any_of(text.begin(), text.end(), [](QChar c) {
            return !c.isSpace() && c != QChar(QChar::ObjectReplacementCharacter) && c.unicode() != 0xfdd0 && c.unicode() != 0xfdd1;
        });
    };
    const int end = std::max(document.characterCount() - 1, 0);
    for_each_table(document.rootFrame(), [&](QTextTable* table) {
        QTextTableFormat format = table->format();
        format.setBorder(0);
        format.setBorderStyle(QTextFrameFormat::BorderStyle_None);
        format.setCellSpacing(0);
        format.setCellPadding(kCellPadding);
        // Kept apart from what stands above and below it; at the document's edge the space is left to
        // the view that shows it (a table first in a bubble starts at the bubble's padding).
        format.setTopMargin(shows_text(0, table->firstPosition() - 1) ? kTableMargin : 0);
        format.setBottomMargin(shows_text(table->lastPosition() + 1, end) ? kTableMargin : 0);
        table->setFormat(format);
    });
}

std::vector<QRectF> markdown_table_lines(QTextDocument& document, qreal width) {
    std::vector<QRectF> lines;
    QAbstractTextDocumentLayout* layout = document.documentLayout();
    if (!layout) return lines;
    for_each_table(document.rootFrame(), [&](QTextTable* table) {
        if (table->rows() == 0 || table->columns() == 0) return;
        // A cell's first block starts at the cell's corner plus its padding. (The frame's own
        // rectangle has the table's size, but its corner lies where the first cell's text starts.)
        const qreal padding = table->format().cellPadding();
        const auto corner = [&](int row, int column) {
            const QPointF text =
                layout->blockBoundingRect(table->cellAt(row, column).firstCursorPosition().block()).topLeft();
            return text - QPointF(padding, padding);
        };
        // The frame's size counts its margins, which lie outside the lines.
        const QTextTableFormat format = table->format();
        const QSizeF margins(format.leftMargin() + format.rightMargin(), format.topMargin() + format.bottomMargin());
        const QRectF box(corner(0, 0), layout->frameBoundingRect(table).size() - margins);
        if (box.isEmpty()) return;
        lines.emplace_back(box.left(), box.top(), box.width(), width);
        lines.emplace_back(box.left(), box.bottom() - width, box.width(), width);
        lines.emplace_back(box.left(), box.top(), width, box.height());
        lines.emplace_back(box.right() - width, box.top(), width, box.height());
        for (int row = 1; row < table->rows(); ++row) {
            const qreal y = std::clamp(corner(row, 0).y(), box.top(), box.bottom() - width);
            lines.emplace_back(box.left(), y, box.width(), width);
        }
        for (int column = 1; column < table->columns(); ++column) {
            const qreal x = std::clamp(corner(0, column).x(), box.left(), box.right() - width);
            lines.emplace_back(x, box.top(), width, box.height());
        }
    });
    return lines;
}

void prepare_markdown_quotes(QTextDocument& document) {
    QTextCursor cursor(&document);
    cursor.beginEditBlock();
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const int level = quote_level(block);
        if (level <= 0) continue;
        const QTextBlockFormat format = block.blockFormat();
        // A code block keeps the room it has inside its background (style_markdown_code).
        const bool code = format.hasProperty(QTextFormat::BlockCodeFence) || format.background().style() != Qt::NoBrush;
        QTextBlockFormat indent;
        indent.setLeftMargin(level * kQuoteIndent + (code ? format.leftMargin() : 0));
        indent.setRightMargin(code ? format.rightMargin() : 0);
        QTextCursor at(block);
        at.mergeBlockFormat(indent);
    }
    cursor.endEditBlock();
}

std::vector<QRectF> markdown_quote_bars(QTextDocument& document) {
    std::vector<QRectF> bars;
    QAbstractTextDocumentLayout* layout = document.documentLayout();
    if (!layout) return bars;
    // The bar of each level of the quote the last block was in; a block quoted less deeply, or placed
    // elsewhere (a quote in a list item beside one outside it), ends the deeper ones.
    std::vector<QRectF> open;
    const auto close_from = [&](std::size_t level) {
        while (open.size() > level) {
            bars.push_back(open.back());
            open.pop_back();
        }
    };
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        if (!block.isVisible()) continue;  // lays out as nothing (an ordered list's hidden first items)
        const int level = std::max(quote_level(block), 0);
        const QTextLayout* text = block.layout();
        if (level == 0 || !text) {
            close_from(0);
            continue;
        }
        const QRectF box = layout->blockBoundingRect(block);
        // Where the quote's room starts: at the block's own indent (a quote in a list item stands at the
        // item's text); a list in the quote is indented inside that room, after the quote's margin.
        const qreal left = text->position().x() + block.blockFormat().indent() * document.indentWidth();
        for (int k = 0; k < level; ++k) {
            const QRectF bar(left + k * kQuoteIndent, box.top(), kQuoteBarWidth, box.height());
            const auto at = static_cast<std::size_t>(k);
            if (at < open.size() && std::abs(open[at].left() - bar.left()) < 0.5) {
                open[at].setBottom(bar.bottom());
                continue;
            }
            close_from(at);
            open.push_back(bar);
        }
        close_from(static_cast<std::size_t>(level));
    }
    close_from(0);
    return bars;
}

MarkdownTableGrid::MarkdownTableGrid(QQuickItem* parent) : QQuickItem(parent) {
    setFlag(ItemHasContents);
    if (const auto argb = palette_argb("GREY_600")) color_ = QColor::fromRgba(*argb);
    if (const auto argb = palette_argb("GREY_500")) bar_color_ = QColor::fromRgba(*argb);
}

void MarkdownTableGrid::set_document(QQuickTextDocument* document) {
    if (document == document_) return;
    QObject::disconnect(layout_connection_);
    document_ = document;
    if (document_ && document_->textDocument() && document_->textDocument()->documentLayout()) {
        // Any new layout of the text (new text, a new width) may move the lines.
        layout_connection_ = connect(document_->textDocument()->documentLayout(), &QAbstractTextDocumentLayout::update,
                                     this, &MarkdownTableGrid::layout_changed);
    }
    Q_EMIT documentChanged();
    layout_changed();
}

void MarkdownTableGrid::layout_changed() { polish(); }

void MarkdownTableGrid::updatePolish() {
    std::vector<QRectF> lines;
    std::vector<QRectF> bars;
    if (document_ && document_->textDocument()) {
        lines = markdown_table_lines(*document_->textDocument());
        bars = markdown_quote_bars(*document_->textDocument());
    }
    if (lines == lines_ && bars == bars_) return;
    lines_ = std::move(lines);
    bars_ = std::move(bars);
    update();
}

QSGNode* MarkdownTableGrid::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    const std::size_t count = lines_.size() + bars_.size();
    if (count == 0) {
        delete old;
        return nullptr;
    }
    // The root is a transform node (one that moves nothing), not a plain node: the software renderer
    // places a node added later under its parent's recorded state, and records none for a plain node,
    // so lines added as a table grew were drawn at the window's corner, and stayed there.
    QSGNode* root = old ? old : new QSGTransformNode;
    // The lines' nodes are kept and moved; only a change in their number makes or drops some.
    while (root->childCount() > static_cast<int>(count)) {
        QSGNode* last = root->lastChild();
        root->removeChildNode(last);
        delete last;
    }
    QSGNode* kept = root->firstChild();
    for (std::size_t i = 0; i < count; ++i) {
        const bool bar = i >= lines_.size();
        const QRectF& rect = bar ? bars_[i - lines_.size()] : lines_[i];
        const QColor& color = bar ? bar_color_ : color_;
        auto* node = static_cast<QSGRectangleNode*>(kept);
        if (node) {
            kept = kept->nextSibling();
        } else {
            node = window()->createRectangleNode();
            root->appendChildNode(node);
        }
        if (node->color() != color) node->setColor(color);
        if (node->rect() != rect) node->setRect(rect);
    }
    return root;
}

}  // namespace tovalin::gui
