#pragma once
// The lines of a Markdown view that its text layout does not draw, drawn as a handful of nodes: the
// grids of its tables and the bars at the left of its quotes.
//
// A text view draws a table's border as four rectangles for every cell: a 20-row table is some 340
// nodes, and the software renderer works out the changed area over every node of every frame, which
// cost a frame more than its text did. The view's document keeps its tables without borders
// (fill_markdown_document), and this item, laid over the view, draws one grid per table: its frame
// and one line between two rows or columns. Qt's text layout draws nothing for a quote's level but
// its indent; the item draws each quote's bar in the indent (one bar per level of a nested quote).
//
//   TextEdit { id: edit
//              MarkdownTableGrid { anchors.fill: parent; document: edit.textDocument } }

#include <vector>

#include <QColor>
#include <QMetaObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickTextDocument>
#include <QRectF>
#include <QtQml/qqmlregistration.h>

class QTextDocument;

namespace tovalin::gui {

// The table format every Markdown view's tables take: no border and no spacing of their own (the grid
// draws the lines), the text kept off the lines by the padding, and a margin towards the text or the
// table above and below it.
void prepare_markdown_tables(QTextDocument& document);

// The lines of the tables of a laid-out document, in its coordinates: each table's frame and the
// lines between its rows and its columns, `width` wide.
std::vector<QRectF> markdown_table_lines(QTextDocument& document, qreal width = 1);

// A quote's text stands this far right of the quote around it (or of the text beside the quote), its
// bar at the left of that room.
inline constexpr qreal kQuoteIndent = 14;
inline constexpr qreal kQuoteBarWidth = 3;

// Gives a document made from Markdown the quote indent above instead of the import's (40 pixels a level
// at the left and 40 at the right, which halved a narrow bubble's text in a nested quote).
void prepare_markdown_quotes(QTextDocument& document);

// The bars of the quotes of a laid-out document, in its coordinates: for each level of each run of
// quoted blocks one bar from the run's first line to its last, in the indent of that level.
std::vector<QRectF> markdown_quote_bars(QTextDocument& document);

class MarkdownTableGrid : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickTextDocument* document READ document WRITE set_document NOTIFY documentChanged)

public:
    explicit MarkdownTableGrid(QQuickItem* parent = nullptr);

    QQuickTextDocument* document() const { return document_; }
    void set_document(QQuickTextDocument* document);
    int line_count() const { return static_cast<int>(lines_.size()); }
    const std::vector<QRectF>& lines() const { return lines_; }
    const std::vector<QRectF>& bars() const { return bars_; }

Q_SIGNALS:
    void documentChanged();

protected:
    void updatePolish() override;
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;

private:
    void layout_changed();

    QPointer<QQuickTextDocument> document_;
    QMetaObject::Connection layout_connection_;
    QColor color_;      // the palette's GREY_600
    QColor bar_color_;  // GREY_500: a quote's bar stands out a little more than a table's lines
    std::vector<QRectF> lines_;
    std::vector<QRectF> bars_;
};

}  // namespace tovalin::gui
