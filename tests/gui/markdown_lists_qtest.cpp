// Numbered lists as the chat draws them: each Markdown block of an answer in a Markdown view, streamed
// and finished. Qt 6.4's reader numbers every list from 1, so a list cut in two, a list a model goes on
// with after code or a paragraph, and a long list's later pieces showed 1 again.
#include <memory>
#include <string>
#include <vector>

#include <QAbstractTextDocumentLayout>
#include <QMimeData>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QQuickItem>
#include <QQuickTextDocument>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextList>
#include <QSignalSpy>
#include <QtTest/QtTest>

#include "gui/controllers/message_renderer.h"
#include "gui/widgets/chat_content.h"
#include "gui/widgets/markdown_styler.h"
#include "support/gui_test_main.h"
#include "support/list_answers.h"
#include "support/qml_probe.h"

using namespace tovalin::gui;

namespace {

// The three answers of a user's report, and the forms around them.
using test_lists::loose_steps;
using test_lists::nested_steps;
using test_lists::tight_ten;

std::string long_list_of_ones() {
    std::string s = "All of them:\n\n";
    for (int i = 1; i <= 45; ++i) s += "1. Entry " + std::to_string(i) + " of a long list, numbered one as some models write it\n";
    return s;
}

std::vector<int> one_to(int n) {
    std::vector<int> out;
    for (int i = 1; i <= n; ++i) out.push_back(i);
    return out;
}

std::unique_ptr<QObject> markdown_view(QQmlEngine& engine, QString* error) {
    return make_qml_probe(engine, "import QtQuick\nimport Tovalin.Gui\nMarkdownBlock { width: 420 }\n", "markdown_list_probe", error);
}

QTextDocument* document_of(QObject* view) { return view->property("textDocument").value<QQuickTextDocument*>()->textDocument(); }

// The numbers a view's ordered lists show, in the order of their items, and whether every block it
// hides takes no room.
struct Shown {
    std::vector<int> numbers;
    bool hidden_take_no_room = true;
};
Shown shown_numbers(QObject* view) {
    Shown shown;
    QTextDocument* document = document_of(view);
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        if (!block.isVisible()) {
            shown.hidden_take_no_room = shown.hidden_take_no_room && block.layout()->lineCount() == 0;
            continue;
        }
        QTextList* list = block.textList();
        if (!list) {
            // A number drawn as text, hanging in the margin where a list draws it.
            static const QRegularExpression number(QStringLiteral("^(\\d+)[.)] "));
            const auto match = number.match(block.text());
            if (match.hasMatch() && block.blockFormat().textIndent() < 0) shown.numbers.push_back(match.captured(1).toInt());
            continue;
        }
        if (list->format().style() != QTextListFormat::ListDecimal) continue;
        QString marker = list->itemText(block);
        marker.chop(1);  // "." or ")"
        shown.numbers.push_back(marker.toInt());
    }
    return shown;
}

// The numbers the views of these blocks show, one view after the other.
Shown shown_in_views(QQmlEngine& engine, const std::vector<QString>& blocks) {
    Shown all;
    for (const QString& text : blocks) {
        QString error;
        auto view = markdown_view(engine, &error);
        if (!view) qFatal("%s", qPrintable(error));
        view->setProperty("markdown", text);
        const Shown one = shown_numbers(view.get());
        all.numbers.insert(all.numbers.end(), one.numbers.begin(), one.numbers.end());
        all.hidden_take_no_room = all.hidden_take_no_room && one.hidden_take_no_room;
    }
    return all;
}

QString describe(const std::vector<int>& numbers) {
    QStringList out;
    for (int n : numbers) out << QString::number(n);
    return out.join(QLatin1Char(','));
}

}  // namespace

class MarkdownListsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A finished answer (a stored message opened again) and the same answer streamed a few characters
    // at a time through the reply's block model show the numbers the model wrote; while it streams,
    // the numbers shown are always the first of those.
    void orderedListsShowTheNumbersWritten() {
        struct Case {
            const char* name;
            std::string answer;
            std::vector<int> numbers;
        };
        const Case cases[] = {
            {"loose", loose_steps(), one_to(4)},
            {"tight ten", tight_ten(), one_to(10)},
            {"steps with sub-items", nested_steps(), one_to(4)},
            {"starting at 3", "Going on from the last answer:\n\n3. third\n4. fourth\n", {3, 4}},
            {"in a quote", "Quoted:\n\n> 2. two\n>\n> 3. three\n>    still three\n> 4. four\n\nDone.", {2, 3, 4}},
            {"nested numbers", "1. one\n   1. one.one\n   2. one.two\n2. two\n\n   3. two.three\n   4. two.four\n", {1, 1, 2, 2, 3, 4}},
            {"code between items", "1. Install:\n```bash\npip install tool\n```\n2. Run it\n3. Read the log\n", one_to(3)},
            {"a long list numbered one", long_list_of_ones(), one_to(45)},
            {"a year", "2024. was a good year\n", {2024}},
            {"years", "Timeline:\n\n1999. the start\n2000. the turn\n\nThen:\n\n2024. now\n", {1999, 2000, 2024}},
            {"closing paren", "1) one\n2) two\n", {1, 2}},
        };
        QQmlEngine engine;
        for (const Case& c : cases) {
            const QString name = QString::fromLatin1(c.name);
            std::vector<QString> finished;
            for (const ContentBlock& block : build_message_content(c.answer))
                if (block.kind == ContentBlock::Kind::Markdown) finished.push_back(QString::fromStdString(block.text));
            const Shown stored = shown_in_views(engine, finished);
            QVERIFY2(stored.numbers == c.numbers,
                     qPrintable(QStringLiteral("%1 opened again: %2").arg(name, describe(stored.numbers))));
            QVERIFY2(stored.hidden_take_no_room, qPrintable(name));

            TextBlockModel model;
            for (std::size_t at = 7; at < c.answer.size() + 7; at += 7) {
                model.update(c.answer.substr(0, std::min(at, c.answer.size())));
                std::vector<QString> streamed;
                for (int row = 0; row < model.rowCount(); ++row) {
                    if (model.data(model.index(row), TextBlockModel::KindRole).toString() == QLatin1String("markdown"))
                        streamed.push_back(model.data(model.index(row), TextBlockModel::TextRole).toString());
                }
                const Shown now = shown_in_views(engine, streamed);
                const bool prefix = now.numbers.size() <= c.numbers.size() &&
                                    std::equal(now.numbers.begin(), now.numbers.end(), c.numbers.begin());
                QVERIFY2(prefix, qPrintable(QStringLiteral("%1 after %2 bytes: %3").arg(name).arg(at).arg(describe(now.numbers))));
                if (at >= c.answer.size()) QVERIFY2(now.numbers == c.numbers, qPrintable(name));
            }
        }
    }

    // An answer's final text, trimmed, changes only the blocks that read differently: the pieces of a
    // long list stay as they were laid out while it streamed.
    void aTrimmedFinalTextKeepsTheListsPieces() {
        const std::string answer = "\n" + long_list_of_ones() + "\nDone.\n\n";
        TextBlockModel model;
        for (std::size_t at = 0; at < answer.size(); at += 11) model.update(answer.substr(0, at));
        model.update(answer);
        const std::vector<QString> before = model.blocks();
        QVERIFY(before.size() >= 4);
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        model.update(answer.substr(1, answer.size() - 3));
        QCOMPARE(resets.count(), 0);
        // The first block lost its leading line end; the last one ("Done.") went into the tail.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).value<QModelIndex>().row(), 0);

        const std::vector<QString> after = model.blocks();
        QCOMPARE(after.size(), before.size() - 1);
        for (std::size_t i = 1; i < after.size(); ++i) QCOMPARE(after[i], before[i]);
    }

    // A list that starts further on lays out as the same list numbered from 1 does: its hidden first
    // items take no room, and a quote's bar starts at its first line.
    void aListStartingFurtherOnTakesTheRoomOfItsItems() {
        QQmlEngine engine;
        QString error;
        auto from_one = markdown_view(engine, &error);
        QVERIFY2(from_one, qPrintable(error));
        auto from_seven = markdown_view(engine, &error);
        from_one->setProperty("markdown", QStringLiteral("> 1. one\n> 2. two\n\nafter"));
        from_seven->setProperty("markdown", QStringLiteral("> 7. one\n> 8. two\n\nafter"));
        QCOMPARE(shown_numbers(from_seven.get()).numbers, (std::vector<int>{7, 8}));
        QCOMPARE(from_seven->property("contentHeight").toReal(), from_one->property("contentHeight").toReal());
        // A list said to start at a year shows the year as text rather than two thousand hidden items.
        from_seven->setProperty("markdown", QStringLiteral("2024. was a year\n2025. is another\n"));
        QTRY_COMPARE(shown_numbers(from_seven.get()).numbers, (std::vector<int>{2024, 2025}));
        QCOMPARE(document_of(from_seven.get())->blockCount(), 2);
        // Many lists that start far on: the hidden items a document holds are bounded, and the lists
        // past them show their numbers all the same.
        QString far;
        for (int i = 0; i < 50; ++i) far += QStringLiteral("Part %1:\n\n999. an item\n\n").arg(i);
        from_seven->setProperty("markdown", far);
        QTRY_VERIFY(document_of(from_seven.get())->blockCount() >= 100);
        QVERIFY(document_of(from_seven.get())->blockCount() <= 100 + 401);
        QCOMPARE(shown_numbers(from_seven.get()).numbers, std::vector<int>(50, 999));
        QString near;
        for (int i = 0; i < 50; ++i) near += QStringLiteral("Part %1:\n\n50. an item\n\n").arg(i);
        from_seven->setProperty("markdown", near);
        QTRY_COMPARE(shown_numbers(from_seven.get()).numbers, std::vector<int>(50, 50));
        QVERIFY(document_of(from_seven.get())->blockCount() <= 100 + 401);
    }

    // A list of 2,000 items, streamed and finished, shows every number written: its pieces past the
    // padding limit draw theirs as text.
    void aListOfThousandsKeepsItsNumbers() {
        std::string answer = "Every entry:\n\n";
        for (int i = 1; i <= 2000; ++i) answer += std::to_string(i) + ". entry\n";
        QQmlEngine engine;
        std::vector<QString> finished;
        for (const ContentBlock& block : build_message_content(answer))
            if (block.kind == ContentBlock::Kind::Markdown) finished.push_back(QString::fromStdString(block.text));
        QCOMPARE(describe(shown_in_views(engine, finished).numbers), describe(one_to(2000)));
        TextBlockModel model;
        for (std::size_t at = 64; at < answer.size() + 64; at += 64) model.update(answer.substr(0, std::min(at, answer.size())));
        model.end();
        std::vector<QString> streamed;
        for (int row = 0; row < model.rowCount(); ++row) streamed.push_back(model.data(model.index(row), TextBlockModel::TextRole).toString());
        QCOMPARE(describe(shown_in_views(engine, streamed).numbers), describe(one_to(2000)));
    }

    // Every item's number or bullet is drawn in the text's plain font: not bold where the whole item
    // is, nor in the code font after code, so all have one weight and one place.
    void listMarkersHaveOneWeight() {
        QQmlEngine engine;
        QString error;
        auto view = markdown_view(engine, &error);
        QVERIFY2(view, qPrintable(error));
        view->setProperty("markdown", QStringLiteral("1. **all of it bold**\n2. plain\n\n       indented code\n\n3. `code` first\n"
                                                     "4. *all of it italic*\n\n2024. far on\n"));
        QTextDocument* document = document_of(view.get());
        int items = 0;
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
            if (!block.isVisible() || (!block.textList() && block.blockFormat().textIndent() >= 0)) continue;
            ++items;
            const QTextCharFormat marker = block.textList() ? block.charFormat() : block.begin().fragment().charFormat();
            QCOMPARE(marker.font().weight(), QFont::Normal);
            QVERIFY(!marker.font().italic());
            QVERIFY(!marker.fontFixedPitch());
        }
        QCOMPARE(items, 5);
    }

    // A loose list's items stand apart as paragraphs, a tight list's do not; a list that follows
    // another stands apart from it, a list nested in an item does not.
    void looseListsStandApartAndListsFromEachOther() {
        QQmlEngine engine;
        QString error;
        auto view = markdown_view(engine, &error);
        QVERIFY2(view, qPrintable(error));
        const auto margins = [&](const QString& markdown) {
            view = markdown_view(engine, &error);  // a new view reads its first text at once
            view->setProperty("markdown", markdown);
            std::vector<int> out;
            for (QTextBlock block = document_of(view.get())->begin(); block.isValid(); block = block.next())
                if (block.isVisible()) out.push_back(static_cast<int>(block.blockFormat().bottomMargin()));
            return out;
        };
        QCOMPARE(margins(QStringLiteral("1. a\n\n2. b\n\n3. c\n")), (std::vector<int>{8, 8, 8}));
        QCOMPARE(margins(QStringLiteral("1. a\n2. b\n3. c\n")), (std::vector<int>{0, 0, 8}));
        QCOMPARE(margins(QStringLiteral("- a\n- b\n1. c\n")), (std::vector<int>{0, 8, 8}));
        QCOMPARE(margins(QStringLiteral("- a\n  - x\n- b\n")), (std::vector<int>{0, 0, 8}));
    }

    // Copying a list keeps its numbers: the plain text carries them, and the HTML's list starts at the
    // first number shown, without the hidden items that give the view that number.
    void copyingAListKeepsItsNumbers() {
        QQmlEngine engine;
        QString error;
        auto view = markdown_view(engine, &error);
        QVERIFY2(view, qPrintable(error));
        view->setProperty("markdown", QStringLiteral("5. five\n6. six\n"));
        QTextDocument* document = document_of(view.get());
        std::unique_ptr<QMimeData> mime(markdown_selection_mime(*document, 0, document->characterCount() - 1));
        QCOMPARE(mime->text(), QStringLiteral("5. five\n6. six"));
        const QString html = mime->html();
        QVERIFY2(html.contains(QStringLiteral("<ol start=\"5\"")), qPrintable(html));
        QVERIFY2(html.count(QStringLiteral("<li")) == 2, qPrintable(html));
        // Part of one item: its words only.
        mime.reset(markdown_selection_mime(*document, document->characterCount() - 4, document->characterCount() - 1));
        QCOMPARE(mime->text(), QStringLiteral("six"));
        // Numbers drawn as text are copied as the text they are.
        view->setProperty("markdown", QStringLiteral("2024. was a good year\n"));
        QTRY_COMPARE(shown_numbers(view.get()).numbers, (std::vector<int>{2024}));
        mime.reset(markdown_selection_mime(*document, 0, document->characterCount() - 1));
        QCOMPARE(mime->text(), QStringLiteral("2024. was a good year"));
    }
};

TOVALIN_GUI_TEST_MAIN(MarkdownListsTest)
#include "markdown_lists_qtest.moc"
