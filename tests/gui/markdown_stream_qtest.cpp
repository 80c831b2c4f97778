// What a streamed answer's Markdown looks like against the finished message's: a growing table shows
// its rows at the heights they keep (the reply's stream model gives the table picture whole rows only),
// and quotes carry a bar at their left, drawn by the item laid over the text view, while they stream
// and once finished.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractTextDocumentLayout>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickTextDocument>
#include <QQuickWindow>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QtTest/QtTest>

#include "gui/controllers/message_renderer.h"
#include "gui/modules/theme_palette.h"
#include "gui/widgets/chat_content.h"
#include "gui/widgets/markdown_picture.h"
#include "gui/widgets/markdown_styler.h"
#include "gui/widgets/markdown_table_grid.h"
#include "support/gui_test_main.h"
#include "support/qml_probe.h"

using namespace tovalin::gui;

namespace {

QFont chat_font() {
    QFont font;
    font.setPixelSize(14);
    return font;
}

// The table a picture shows, read from its pixels: the heights between its horizontal lines, top to
// bottom, and its columns (none when it shows no table). The frame's bottom line lies inside the table,
// a row's top line at the row's top.
struct PicturedTable {
    std::vector<int> rows;
    int columns = 0;
};
PicturedTable pictured_table(const QImage& picture) {
    const QRgb grid = *palette_argb("GREY_600");
    const auto lit = [&](int x, int y) { return picture.pixel(x, y) == grid; };
    std::vector<int> across(static_cast<std::size_t>(picture.height()));
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) across[static_cast<std::size_t>(y)] += lit(x, y);
    }
    const int width = across.empty() ? 0 : *std::max_element(across.begin(), across.end());
    if (width < 20) return {};
    std::vector<int> lines;
    for (int y = 0; y < picture.height(); ++y) {
        if (across[static_cast<std::size_t>(y)] >= width * 9 / 10) lines.push_back(y);
    }
    PicturedTable table;
    lines.back() += 1;
    for (std::size_t i = 1; i < lines.size(); ++i) table.rows.push_back(lines[i] - lines[i - 1]);
    const int top = lines.front();
    const int height = lines.back() - top;
    for (int x = 0, last = -2; x < picture.width(); ++x) {
        int down = 0;
        for (int y = top; y < top + height; ++y) down += lit(x, y);
        if (down < height * 9 / 10) continue;
        if (x != last + 1) ++table.columns;
        last = x;
    }
    table.columns -= 1;  // the lines at both sides and one between two columns
    return table;
}

QString describe(const std::vector<int>& rows) {
    QStringList out;
    for (int row : rows) out << QString::number(row);
    return out.join(QLatin1Char(','));
}

// The table of a Markdown block as the chat draws it in a bubble `width` wide (MarkdownTable: as wide
// as its columns' room, when that is wider).
PicturedTable draw_table(const QString& markdown, int columns, qreal width) {
    MarkdownPictureKey key;
    key.markdown = markdown;
    key.font = chat_font();
    key.color = Qt::white;
    key.width = std::max(width, std::min(columns, 40) * 96.0);
    return pictured_table(draw_markdown_picture(key, std::nullopt).image);
}

std::string fields_table(int rows) {
    std::string text = "The fields:\n\n| 字段 | 类型 | 说明 |\n|---|---|---|\n";
    for (int i = 1; i <= rows; ++i)
        text += "| field_" + std::to_string(i) + " | `int` | 第 " + std::to_string(i) + " 个字段的含义与取值范围，一段会在窄的气泡里折行的说明 |\n";
    return text;
}

std::string twelve_columns() {
    std::string text = "| 字段 | alpha | beta | gamma | delta | epsilon | zeta | eta | theta | iota | kappa | lambda |\n|";
    for (int c = 0; c < 12; ++c) text += "---|";
    text += "\n";
    for (int row = 1; row <= 5; ++row) {
        text += "| 记录 " + std::to_string(row) + " |";
        for (int c = 1; c < 12; ++c) text += c % 4 == 0 ? " a longer value " + std::to_string(row) + " |" : " value_" + std::to_string(row * 10 + c) + " |";
        text += "\n";
    }
    return text;
}

QString describe(const std::vector<QRectF>& rects) {
    QStringList out;
    for (const QRectF& r : rects) out << QStringLiteral("%1x%2+%3+%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
    return out.join(QLatin1Char(' '));
}

QTextBlock block_with(QTextDocument& document, const QString& text) { return document.find(text).block(); }

}  // namespace

class MarkdownStreamTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // An answer streamed a character at a time through the reply's stream model: whenever its last
    // block is a table, the picture the bubble draws of it shows a table (never its header as a
    // paragraph, nor a table of fewer columns) whose rows have the heights of the same rows in the
    // finished message's table; every row shows before the answer ends.
    void aStreamedTableShowsItsRowsAtTheirFinalHeights() {
        struct Case {
            const char* name;
            std::string answer;
            qreal width;
        };
        const Case cases[] = {
            // The last column wraps in a narrow bubble: a row cut short in it was a line shorter.
            {"a wrapping column", fields_table(5) + "\nAfter the table.", 420},
            // Laid out wider than the bubble, a column per 96 pixels.
            {"twelve columns", "Compared:\n\n" + twelve_columns() + "\nDone.", 560},
            // Text right under the table: a row of it until its line has ended.
            {"text under the table", fields_table(3) + "The text right under the table, which is no row of it.\n", 700},
        };
        for (const Case& c : cases) {
            const QString name = QString::fromLatin1(c.name);
            // The finished message's table.
            const std::vector<ContentBlock> finished = build_message_content(c.answer);
            const auto table_block = std::find_if(finished.begin(), finished.end(), [](const ContentBlock& block) {
                return block.kind == ContentBlock::Kind::Markdown && markdown_table_columns(block.text) > 0;
            });
            QVERIFY2(table_block != finished.end(), qPrintable(name));
            const int columns = markdown_table_columns(table_block->text);
            const PicturedTable final_table = draw_table(QString::fromStdString(table_block->text), columns, c.width);
            QVERIFY2(final_table.rows.size() >= 4 && final_table.columns == columns, qPrintable(name));
            // Streamed.
            TextBlockModel blocks;
            QString drawn;
            std::size_t rows_seen = 0;
            int pictures = 0;
            for (std::size_t at = 1; at <= c.answer.size(); ++at) {
                if (at < c.answer.size() && (static_cast<unsigned char>(c.answer[at]) & 0xC0) == 0x80) continue;
                blocks.update(c.answer.substr(0, at));
                const QModelIndex last = blocks.index(blocks.rowCount() - 1);
                if (!last.isValid() || blocks.data(last, TextBlockModel::TableColumnsRole).toInt() == 0) continue;
                const QString shown = blocks.data(last, TextBlockModel::TextRole).toString();
                if (shown == drawn) continue;
                drawn = shown;
                ++pictures;
                const PicturedTable table = draw_table(shown, blocks.data(last, TextBlockModel::TableColumnsRole).toInt(), c.width);
                const QString where = QStringLiteral("%1, after %2 of %3 bytes: rows %4 (%5 columns), finished %6 (%7 columns)")
                                          .arg(name)
                                          .arg(at)
                                          .arg(c.answer.size())
                                          .arg(describe(table.rows))
                                          .arg(table.columns)
                                          .arg(describe(final_table.rows))
                                          .arg(final_table.columns);
                QVERIFY2(!table.rows.empty() && table.rows.size() <= final_table.rows.size(), qPrintable(where));
                QVERIFY2(table.columns == final_table.columns, qPrintable(where));
                QVERIFY2(std::equal(table.rows.begin(), table.rows.end(), final_table.rows.begin()), qPrintable(where));
                rows_seen = std::max(rows_seen, table.rows.size());
            }
            QVERIFY2(rows_seen == final_table.rows.size(), qPrintable(name));
            // The table grew a row at a time (and not at every character).
            QVERIFY2(pictures >= static_cast<int>(final_table.rows.size()) && pictures <= static_cast<int>(final_table.rows.size()) + 1,
                     qPrintable(QStringLiteral("%1: %2 pictures").arg(name).arg(pictures)));
        }
    }

    // Quoted blocks: a bar at the left of each level of a quote, from its first line to its last, in
    // the room the quote's indent leaves, clear of every line of text; nothing beside unquoted text.
    void quotesHaveABarBesideTheirText() {
        QTextDocument document;
        document.setDocumentMargin(0);  // as a text view has it
        fill_markdown_document(document,
                               QStringLiteral("Intro line.\n\n> A quote long enough to wrap over two lines at this width, and more.\n"
                                              ">\n> Its second paragraph.\n\nBetween.\n\n> Outer\n>\n> > Inner, nested in it.\n\n"
                                              "- An item\n\n  > quoted in the item\n\nAfter.\n\n> - a quoted list's item\n> - and its second"),
                               chat_font());
        document.setTextWidth(300);
        QAbstractTextDocumentLayout* layout = document.documentLayout();
        const auto text_left = [&](const QTextBlock& block) {
            return block.layout()->position().x() + block.layout()->lineAt(0).x();
        };
        const QTextBlock intro = block_with(document, QStringLiteral("Intro line."));
        const QTextBlock first = block_with(document, QStringLiteral("A quote long"));
        const QTextBlock second = block_with(document, QStringLiteral("Its second paragraph."));
        const QTextBlock between = block_with(document, QStringLiteral("Between."));
        const QTextBlock outer = block_with(document, QStringLiteral("Outer"));
        const QTextBlock inner = block_with(document, QStringLiteral("Inner, nested"));
        const QTextBlock item = block_with(document, QStringLiteral("An item"));
        const QTextBlock in_item = block_with(document, QStringLiteral("quoted in the item"));
        const QTextBlock after = block_with(document, QStringLiteral("After."));
        const QTextBlock quoted_item = block_with(document, QStringLiteral("a quoted list's item"));
        const QTextBlock second_item = block_with(document, QStringLiteral("and its second"));
        QVERIFY(first.layout()->lineCount() >= 2);
        // The quote's text stands the quote indent right of the text around it, and as far right as it.
        QCOMPARE(text_left(first) - text_left(intro), kQuoteIndent);
        QCOMPARE(text_left(inner) - text_left(intro), 2 * kQuoteIndent);
        QCOMPARE(text_left(in_item) - text_left(item), kQuoteIndent);
        QCOMPARE(first.blockFormat().rightMargin(), 0.0);
        QCOMPARE(text_left(quoted_item) - text_left(item), kQuoteIndent);  // the list's indent inside the quote

        const std::vector<QRectF> bars = markdown_quote_bars(document);
        const auto box = [&](const QTextBlock& block) { return layout->blockBoundingRect(block); };
        // One bar over both paragraphs of the first quote; the outer quote's bar over its nested one
        // too, with a second bar beside the nested one; one in the list item; one at the left of a
        // quoted list, over both its items.
        const std::vector<QRectF> want = {
            QRectF(text_left(intro), box(first).top(), kQuoteBarWidth, box(second).bottom() - box(first).top()),
            QRectF(text_left(intro) + kQuoteIndent, box(inner).top(), kQuoteBarWidth, box(inner).height()),
            QRectF(text_left(intro), box(outer).top(), kQuoteBarWidth, box(inner).bottom() - box(outer).top()),
            QRectF(text_left(item), box(in_item).top(), kQuoteBarWidth, box(in_item).height()),
            QRectF(text_left(intro), box(quoted_item).top(), kQuoteBarWidth, box(second_item).bottom() - box(quoted_item).top()),
        };
        QVERIFY2(bars == want, qPrintable(describe(bars) + QStringLiteral(" instead of ") + describe(want)));
        // No bar crosses a line of text, and none stands beside a block that is not quoted.
        for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
            const QTextLayout* text = block.layout();
            for (int i = 0; i < text->lineCount(); ++i) {
                const QRectF line = text->lineAt(i).naturalTextRect().translated(text->position());
                for (const QRectF& bar : bars) QVERIFY2(!bar.intersects(line), qPrintable(block.text()));
            }
        }
        for (const QTextBlock& plain : {intro, between, item, after}) {
            for (const QRectF& bar : bars) {
                QVERIFY2(bar.bottom() <= box(plain).top() || bar.top() >= box(plain).bottom(), qPrintable(plain.text()));
            }
        }
        // Code in a quote keeps the room inside its background as well.
        fill_markdown_document(document, QStringLiteral("> ```\n> quoted_code()\n> ```\n"), chat_font());
        QCOMPARE(markdown_quote_bars(document).size(), std::size_t(1));
        QVERIFY(document.begin().blockFormat().leftMargin() >= kQuoteIndent);
    }

    // In a window: the bar is drawn over a Markdown view (the finished message's and the streamed
    // block's alike), in the quote's indent, and follows the quote as it grows while it streams.
    void aQuoteBarIsDrawnAndGrowsWithTheQuote() {
        QQmlEngine engine;
        QString error;
        auto root = make_qml_probe(engine, R"QML(
import QtQuick
import Tovalin.Gui
Window {
    width: 600; height: 400; visible: true; color: "black"
    property alias block: block
    MarkdownBlock { id: block; x: 40; y: 30; width: 400; topPadding: 8 }
})QML", "quote_bar", &error);
        QVERIFY2(root, qPrintable(error));
        auto* window = qobject_cast<QQuickWindow*>(root.get());
        QVERIFY(QTest::qWaitForWindowExposed(window));
        auto* block = root->property("block").value<QQuickItem*>();
        QVERIFY(block);
        auto* grid = block->findChild<MarkdownTableGrid*>();
        QVERIFY(grid);
        block->setProperty("markdown", QStringLiteral("Before.\n\n> The quote's first line"));
        QTRY_COMPARE(grid->bars().size(), std::size_t(1));
        const qreal short_bottom = grid->bars().front().bottom();
        // More of the quote arrives: the bar reaches its new last line.
        block->setProperty("markdown", QStringLiteral("Before.\n\n> The quote's first line, and enough after it to wrap over "
                                                      "three lines of the view at its width, which it does here.\n>\n> More."));
        QTRY_VERIFY(!grid->bars().empty() && grid->bars().front().bottom() > short_bottom + 30);
        QCOMPARE(grid->bars().size(), std::size_t(1));
        QSignalSpy drawn(window, &QQuickWindow::frameSwapped);
        window->update();
        QVERIFY(drawn.wait());
        const QImage shown = window->grabWindow().convertToFormat(QImage::Format_RGB32);
        const QRectF bar = grid->mapRectToScene(grid->bars().front());
        // The bar's middle in its colour, the space right of it in the view's background.
        const QRgb colour = *palette_argb("GREY_500");
        for (const qreal y : {bar.top() + 2, bar.center().y(), bar.bottom() - 2}) {
            QCOMPARE(shown.pixel(static_cast<int>(bar.center().x()), static_cast<int>(y)), colour);
            QCOMPARE(qGray(shown.pixel(static_cast<int>(bar.right() + 3), static_cast<int>(y))), 0);
        }
        // The bar is at the view's left, where the text around the quote starts.
        QCOMPARE(bar.left(), block->mapToScene(QPointF(0, 0)).x());
    }
};

TOVALIN_GUI_TEST_MAIN(MarkdownStreamTest)
#include "markdown_stream_qtest.moc"
