// A Markdown view's tables: the document keeps them without borders of its own (the text view would
// draw four rectangles a cell) and the grid laid over the view draws one line per row and column
// boundary, between the cells' texts, also as a streamed table grows and when the view narrows.
#include <algorithm>
#include <memory>

#include <QAbstractTextDocumentLayout>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickTextDocument>
#include <QQuickWindow>
#include <QScreen>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextFrame>
#include <QTextTable>
#include <QtTest/QtTest>

#include "gui/widgets/chat_content.h"
#include "gui/widgets/markdown_picture.h"
#include "gui/widgets/markdown_styler.h"
#include "gui/widgets/markdown_table_grid.h"
#include "support/gui_test_main.h"
#include "support/qml_probe.h"

using tovalin::gui::MarkdownTableGrid;

namespace {

std::string table_markdown(int rows) {
    std::string text = "Intro line.\n\n| 字段 | 类型 | 默认值 | 说明 |\n|---|---|---|---|\n";
    for (int row = 0; row < rows; ++row) {
        text += "| field_" + std::to_string(row) + " | `int` | " + std::to_string(row * 3) + " | 第 " + std::to_string(row) +
                " 个字段的含义与取值范围，一段会在窄的视图里折行的说明 |\n";
    }
    return text + "\nAfter the table.\n";
}

QTextTable* first_table(QTextDocument& document) {
    for (QTextFrame* frame : document.rootFrame()->childFrames()) {
        if (auto* table = qobject_cast<QTextTable*>(frame)) return table;
    }
    return nullptr;
}

// A shown window with one Markdown view (`block`, placed by `place`) and the grid over it.
struct GridProbe {
    std::unique_ptr<QObject> root;
    QQuickWindow* window = nullptr;
    QQuickItem* block = nullptr;
    MarkdownTableGrid* grid = nullptr;
    QString error;
};
GridProbe make_grid_probe(QQmlEngine& engine, const QByteArray& place, const char* name) {
    GridProbe probe;
    probe.root = make_qml_probe(engine, R"QML(
import QtQuick
import Tovalin.Gui
Window {
    width: 900; height: 900; visible: true; color: "black"
    property alias block: block
    MarkdownBlock { id: block; )QML" + place + R"QML( }
})QML", name, &probe.error);
    if (!probe.root) return probe;
    probe.window = qobject_cast<QQuickWindow*>(probe.root.get());
    probe.block = probe.root->property("block").value<QQuickItem*>();
    probe.grid = probe.block ? probe.block->findChild<MarkdownTableGrid*>() : nullptr;
    if (!probe.window || !probe.grid) probe.error = QStringLiteral("no window or no grid");
    else if (!QTest::qWaitForWindowExposed(probe.window)) probe.error = QStringLiteral("the window was never shown");
    return probe;
}

}  // namespace

class MarkdownTableGridTest : public QObject {
    Q_OBJECT

    // Every line lies between cells: none crosses the text of a cell, and every cell's text lies
    // inside the table's frame.
    static void checkLinesAvoidTheText(QTextDocument& document, const std::vector<QRectF>& lines) {
        QTextTable* table = first_table(document);
        QVERIFY(table);
        QAbstractTextDocumentLayout* layout = document.documentLayout();
        const QRectF frame = lines.at(0).united(lines.at(1)).united(lines.at(2)).united(lines.at(3));
        for (int row = 0; row < table->rows(); ++row) {
            for (int column = 0; column < table->columns(); ++column) {
                const QTextTableCell cell = table->cellAt(row, column);
                QRectF text;
                for (auto it = cell.begin(); !it.atEnd(); ++it) {
                    if (it.currentBlock().isValid()) text = text.united(layout->blockBoundingRect(it.currentBlock()));
                }
                QVERIFY2(frame.contains(text), qPrintable(QStringLiteral("cell %1,%2 outside the frame").arg(row).arg(column)));
                for (const QRectF& line : lines) {
                    QVERIFY2(!line.intersects(text),
                             qPrintable(QStringLiteral("a line at %1,%2 crosses cell %3,%4")
                                            .arg(line.x()).arg(line.y()).arg(row).arg(column)));
                }
            }
        }
    }

private Q_SLOTS:
    void theGridDrawsOneLinePerBoundary() {
        // 21 rows (the header and 20) and 4 columns: the frame's 4 lines, 20 between rows, 3 between
        // columns; Qt's own border would have been 4 rectangles for each of the 84 cells.
        QTextDocument document;
        document.setTextWidth(900);
        tovalin::gui::fill_markdown_document(document, QString::fromStdString(table_markdown(20)), QFont());
        QTextTable* table = first_table(document);
        QVERIFY(table);
        QCOMPARE(table->rows(), 21);
        QCOMPARE(table->format().border(), 0.0);
        QCOMPARE(table->format().cellSpacing(), 0.0);
        const auto lines = tovalin::gui::markdown_table_lines(document);
        QCOMPARE(lines.size(), std::size_t(4 + 20 + 3));
        checkLinesAvoidTheText(document, lines);
        // Narrow, the last column wraps: the lines move with the rows.
        document.setTextWidth(360);
        const auto narrow = tovalin::gui::markdown_table_lines(document);
        QCOMPARE(narrow.size(), lines.size());
        QVERIFY(narrow.at(1).y() > lines.at(1).y());  // the frame's bottom line went down
        checkLinesAvoidTheText(document, narrow);
        // No table, no lines.
        tovalin::gui::fill_markdown_document(document, QStringLiteral("Only **text** here."), QFont());
        QVERIFY(tovalin::gui::markdown_table_lines(document).empty());
    }

    // A table keeps apart from the text and the table above and below it in its document, and its
    // grid keeps to its cells; at the document's edge it takes no margin (the view keeps its gap).
    void tablesKeepApartFromWhatSurroundsThem() {
        QTextDocument document;
        document.setDocumentMargin(0);  // as a text view has it
        document.setTextWidth(900);
        tovalin::gui::fill_markdown_document(
            document, QStringLiteral("Intro line.\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nAfter.\n\n| c |\n|---|\n| 3 |\n"), QFont());
        std::vector<QTextTable*> tables;
        for (QTextFrame* frame : document.rootFrame()->childFrames()) {
            if (auto* table = qobject_cast<QTextTable*>(frame)) tables.push_back(table);
        }
        QCOMPARE(tables.size(), std::size_t(2));
        QCOMPARE(tables[0]->format().topMargin(), 8.0);
        QCOMPARE(tables[0]->format().bottomMargin(), 8.0);
        QCOMPARE(tables[1]->format().topMargin(), 8.0);
        QCOMPARE(tables[1]->format().bottomMargin(), 0.0);
        const auto lines = tovalin::gui::markdown_table_lines(document);
        checkLinesAvoidTheText(document, lines);
        QAbstractTextDocumentLayout* layout = document.documentLayout();
        const QRectF intro = layout->blockBoundingRect(document.begin());
        const QRectF after = layout->blockBoundingRect(document.find(QStringLiteral("After.")).block());
        const QRectF frame = lines.at(0).united(lines.at(1)).united(lines.at(2)).united(lines.at(3));
        QCOMPARE(frame.top(), intro.bottom() + 8);
        QCOMPARE(frame.bottom(), after.top() - 8);

        tovalin::gui::fill_markdown_document(document, QStringLiteral("| a |\n|---|\n| 1 |\n"), QFont());
        QTextTable* alone = first_table(document);
        QVERIFY(alone);
        QCOMPARE(alone->format().topMargin(), 0.0);
        QCOMPARE(alone->format().bottomMargin(), 0.0);
        QCOMPARE(tovalin::gui::markdown_table_lines(document).at(0).top(), 0.0);
    }

    // Paragraphs, lists and headings in one document keep a reader's spacing; nothing is added above the
    // first block or under the last.
    void blocksOfOneDocumentKeepTheirSpacing() {
        QTextDocument document;
        document.setDocumentMargin(0);
        document.setTextWidth(900);
        QFont font;
        font.setPixelSize(14);
        tovalin::gui::fill_markdown_document(document, QStringLiteral("First paragraph.\n\nSecond one.\n\n- item\n- item\n\n## Heading\nUnder it."), font);
        QAbstractTextDocumentLayout* layout = document.documentLayout();
        std::vector<QRectF> rects;
        for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) rects.push_back(layout->blockBoundingRect(block));
        QCOMPARE(rects.size(), std::size_t(6));
        QCOMPARE(rects[0].top(), 0.0);
        QCOMPARE(rects[1].top() - rects[0].bottom(), 8.0);   // between paragraphs
        QCOMPARE(rects[2].top() - rects[1].bottom(), 8.0);   // before the list
        QCOMPARE(rects[3].top() - rects[2].bottom(), 0.0);   // its items together
        QCOMPARE(rects[4].top() - rects[3].bottom(), 12.0);  // above the heading
        QCOMPARE(rects[5].top() - rects[4].bottom(), 4.0);   // under it
        QCOMPARE(document.size().height(), rects[5].bottom());
    }

    // A model's table of hundreds of columns (or a header line of bars) is laid out no wider than 40
    // columns' room, its words whole, and scrolls to its last column.
    void aTableOfHundredsOfColumnsStaysBounded() {
        QString markdown = QStringLiteral("|");
        for (int c = 0; c < 400; ++c) markdown += QStringLiteral(" c%1 |").arg(c);
        markdown += QStringLiteral("\n|");
        for (int c = 0; c < 400; ++c) markdown += QStringLiteral("---|");
        markdown += QStringLiteral("\n|");
        for (int c = 0; c < 400; ++c) markdown += QStringLiteral(" value_%1 |").arg(c);
        QQmlEngine engine;
        QString error;
        auto root = make_qml_probe(engine, R"QML(
import QtQuick
import Tovalin.Gui
Window {
    width: 600; height: 400; visible: true; color: "black"
    property alias table: table
    MarkdownTable { id: table; width: 500 }
})QML", "wide_table", &error);
        QVERIFY2(root, qPrintable(error));
        auto* window = qobject_cast<QQuickWindow*>(root.get());
        QVERIFY(QTest::qWaitForWindowExposed(window));
        auto* table = root->property("table").value<QQuickItem*>();
        QVERIFY(table);
        const int columns = tovalin::gui::markdown_table_columns(markdown.toStdString());
        QCOMPARE(columns, 400);
        table->setProperty("columns", columns);
        table->setProperty("markdown", markdown);
        auto* view = table->property("view").value<QQuickItem*>();
        QVERIFY(view);
        QCOMPARE(view->width(), 40.0 * 96);
        auto* grid = view->findChild<MarkdownTableGrid*>();
        QVERIFY(grid);
        QTRY_COMPARE(grid->line_count(), 4 + 1 + 399);
        double right = 0;
        for (const QRectF& line : grid->lines()) right = std::max(right, line.right());
        QVERIFY(table->property("scrolls").toBool());
        QVERIFY(table->property("contentWidth").toDouble() >= right);
        // Every cell on one line: no word was broken.
        QTextDocument* document = view->property("textDocument").value<QQuickTextDocument*>()->textDocument();
        QTextTable* t = first_table(*document);
        QVERIFY(t);
        for (int c = 0; c < t->columns(); ++c) QCOMPARE(t->cellAt(1, c).firstCursorPosition().block().layout()->lineCount(), 1);
    }

    void aStreamedTableGrowsItsGrid() {
        QQmlEngine engine;
        GridProbe probe = make_grid_probe(engine, "width: 860", "markdown_table_grid_probe");
        QVERIFY2(probe.error.isEmpty(), qPrintable(probe.error));
        QQuickItem* block = probe.block;
        MarkdownTableGrid* grid = probe.grid;
        QCOMPARE(grid->line_count(), 0);
        auto* document = block->property("textDocument").value<QQuickTextDocument*>()->textDocument();
        for (const int rows : {2, 5, 12}) {
            block->setProperty("markdown", QString::fromStdString(table_markdown(rows)));
            // rows + the header: the frame, a line between each two rows, three between the columns.
            const int want = 4 + rows + 3;
            QTRY_COMPARE(grid->line_count(), want);
            checkLinesAvoidTheText(*document, grid->lines());
            if (QTest::currentTestFailed()) return;
        }
        // Narrower: the text wraps again and the grid follows it.
        const qreal bottom = grid->lines().at(1).y();
        block->setProperty("width", 380);
        QTRY_VERIFY(grid->lines().at(1).y() > bottom);
        checkLinesAvoidTheText(*document, grid->lines());
    }

    // What the window shows (its back buffer, not the scene drawn afresh) has the grid's lines over
    // the view only, also for lines added as the table grew: those are new nodes under the grid's
    // kept ones, and the software renderer once drew them at the window's corner.
    void aGrownGridIsDrawnOverItsView() {
        QQmlEngine engine;
        GridProbe probe = make_grid_probe(engine, "x: 300; y: 420; width: 560", "markdown_table_grid_screen_probe");
        QVERIFY2(probe.error.isEmpty(), qPrintable(probe.error));
        QQuickWindow* window = probe.window;
        QQuickItem* block = probe.block;
        MarkdownTableGrid* grid = probe.grid;
        for (const int rows : {2, 6}) {
            block->setProperty("markdown", QString::fromStdString(table_markdown(rows)));
            QTRY_COMPARE(grid->line_count(), 4 + rows + 3);
            // The frame after the grid took its lines has drawn them.
            QSignalSpy drawn(window, &QQuickWindow::frameSwapped);
            window->update();
            QVERIFY(drawn.wait());
        }
        const QImage shown = window->screen()->grabWindow(window->winId()).toImage().convertToFormat(QImage::Format_RGB32);
        QVERIFY(!shown.isNull());
        const QRect view = block->mapRectToScene(QRectF(0, 0, block->width(), block->height())).toAlignedRect();
        QVERIFY(view.height() > 200);
        int outside = 0;
        QRect where;
        for (int y = 0; y < shown.height(); ++y) {
            for (int x = 0; x < shown.width(); ++x) {
                if (view.contains(x, y) || qGray(shown.pixel(x, y)) == 0) continue;
                ++outside;
                where |= QRect(x, y, 1, 1);
            }
        }
        QVERIFY2(outside == 0, qPrintable(QStringLiteral("%1 pixels drawn outside the view, within %2x%3+%4+%5")
                                              .arg(outside).arg(where.width()).arg(where.height()).arg(where.x()).arg(where.y())));
        // And the grid is there, over the view.
        QVERIFY(std::any_of(grid->lines().begin(), grid->lines().end(), [&](const QRectF& line) {
            const QPointF at = block->mapToScene(line.topLeft() + QPointF(0.5, 0.5));
            return qGray(shown.pixel(static_cast<int>(at.x()), static_cast<int>(at.y()))) > 0;
        }));
    }

    // A streaming reply's table is a picture drawn off the GUI thread: it takes the height, width and
    // look of the text view of the same Markdown, follows a growing table, and becomes text once the
    // pointer comes over it.
    void aPicturedTableLooksAsItsTextAndBecomesTextUnderThePointer() {
        QQmlEngine engine;
        QString error;
        auto root = make_qml_probe(engine, R"QML(
import QtQuick
import Tovalin.Gui
Window {
    width: 1000; height: 900; visible: true; color: "black"
    property alias pictured: pictured
    property alias text: text
    MarkdownTable { id: pictured; y: 40; width: 480; pictured: true; columns: 4; topPadding: 8 }
    MarkdownTable { id: text; x: 500; y: 40; width: 480; columns: 4; topPadding: 8 }
})QML", "pictured_table", &error);
        QVERIFY2(root, qPrintable(error));
        auto* window = qobject_cast<QQuickWindow*>(root.get());
        QVERIFY(QTest::qWaitForWindowExposed(window));
        auto* pictured = root->property("pictured").value<QQuickItem*>();
        auto* text = root->property("text").value<QQuickItem*>();
        QVERIFY(pictured && text);
        // The pointer away from the tables.
        QTest::mouseMove(window, QPoint(995, 5));
        QCOMPARE(pictured->property("view").value<QQuickItem*>(), nullptr);
        auto* picture = pictured->findChild<QQuickItem*>(QStringLiteral("tablePicture"));
        QVERIFY(picture);
        qreal last_height = 0;
        QString grown;
        for (const int rows : {1, 4, 12}) {
            // Only the table of table_markdown: what a table piece of a reply holds.
            std::string table = table_markdown(rows);
            table = table.substr(table.find('|'));
            table = table.substr(0, table.rfind('|') + 1);
            const QString markdown = QString::fromStdString(table);
            grown = markdown;
            pictured->setProperty("markdown", markdown);
            text->setProperty("markdown", markdown);
            QTRY_COMPARE(picture->property("shownMarkdown").toString(), markdown);
            QTRY_VERIFY(std::abs(pictured->height() - text->height()) <= 1);
            QVERIFY(pictured->height() > last_height);
            last_height = pictured->height();
        }
        QVERIFY(std::abs(pictured->property("contentWidth").toDouble() - text->property("contentWidth").toDouble()) <= 1);
        // A table of many short columns, narrower than the room its columns are given: neither scrolls.
        {
            const QString narrow = QStringLiteral("| a | b | c | d | e | f | g |\n|---|---|---|---|---|---|---|\n| 1 | 2 | 3 | 4 | 5 | 6 | 7 |");
            for (QQuickItem* table : {pictured, text}) {
                table->setProperty("columns", 7);
                table->setProperty("markdown", narrow);
            }
            QTRY_COMPARE(picture->property("shownMarkdown").toString(), narrow);
            QTRY_VERIFY(std::abs(pictured->property("contentWidth").toDouble() - text->property("contentWidth").toDouble()) <= 1);
            QVERIFY(!text->property("scrolls").toBool());
            QVERIFY(!pictured->property("scrolls").toBool());
            for (QQuickItem* table : {pictured, text}) {
                table->setProperty("columns", 4);
                table->setProperty("markdown", grown);
            }
            QTRY_COMPARE(picture->property("shownMarkdown").toString(), grown);
        }
        // The same pixels, but for the edges of a glyph.
        QSignalSpy drawn(window, &QQuickWindow::frameSwapped);
        window->update();
        QVERIFY(drawn.wait());
        const QImage shown = window->grabWindow().convertToFormat(QImage::Format_RGB32);
        const int height = static_cast<int>(text->height());
        int lit_picture = 0, lit_text = 0, differ = 0;
        for (int y = 40; y < 40 + height; ++y) {
            for (int x = 0; x < 480; ++x) {
                const int a = qGray(shown.pixel(x, y));
                const int b = qGray(shown.pixel(x + 500, y));
                lit_picture += a > 64;
                lit_text += b > 64;
                differ += std::abs(a - b) > 96;
            }
        }
        QVERIFY2(lit_text > 2000 && std::abs(lit_picture - lit_text) < lit_text / 10 && differ < lit_text / 10,
                 qPrintable(QStringLiteral("lit %1 against %2, %3 differ").arg(lit_picture).arg(lit_text).arg(differ)));
        // A picture that comes under a pointer at rest stays a picture (the list moves it there as it
        // follows an answer); the pointer moving over it makes it text, to select.
        QTest::mouseMove(window, pictured->mapToScene(QPointF(100, 40)).toPoint());
        for (int frame = 0; frame < 3; ++frame) {
            pictured->setY(pictured->y() + 1);
            QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
            QVERIFY(swapped.wait());
        }
        QCOMPARE(pictured->property("view").value<QQuickItem*>(), nullptr);
        QTest::mouseMove(window, pictured->mapToScene(QPointF(110, 40)).toPoint());
        QTRY_VERIFY(pictured->property("view").value<QQuickItem*>() != nullptr);
        QVERIFY(!picture->isVisible());
        QTRY_VERIFY(std::abs(pictured->height() - text->height()) <= 1);
    }

    // A table too large for a picture is shown as text at once.
    void aTableTooLargeForAPictureIsText() {
        QQmlEngine engine;
        QString error;
        auto root = make_qml_probe(engine, R"QML(
import QtQuick
import Tovalin.Gui
Window {
    width: 600; height: 400; visible: true
    property alias table: table
    MarkdownTable { id: table; width: 500; pictured: true; columns: 4 }
})QML", "large_pictured_table", &error);
        QVERIFY2(root, qPrintable(error));
        auto* table = root->property("table").value<QQuickItem*>();
        QVERIFY(table);
        std::string markdown = table_markdown(800);
        markdown = markdown.substr(markdown.find('|'));
        table->setProperty("markdown", QString::fromStdString(markdown.substr(0, markdown.rfind('|') + 1)));
        QTRY_VERIFY(table->property("view").value<QQuickItem*>() != nullptr);
        // (At this size a picture would pass its bound.)
        QTRY_VERIFY(table->height() * table->width() > static_cast<double>(tovalin::gui::kMaxMarkdownPicturePixels));
    }
};

TOVALIN_GUI_TEST_MAIN(MarkdownTableGridTest)
#include "markdown_table_grid_qtest.moc"
