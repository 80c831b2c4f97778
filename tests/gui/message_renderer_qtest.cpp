// The streaming renderer without an agent: throttled text, step groups and their folding, tool and
// skill cards, the end of a reply. The clock is injected, so the throttle is tested without waiting.
#include <algorithm>
#include <functional>

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QtTest/QtTest>

#include "gui/controllers/message_renderer.h"
#include "gui/i18n/i18n.h"
#include "gui/widgets/chat_content.h"
#include "gui/widgets/skill_card_views.h"
#include "support/gui_test_main.h"

using namespace tovalin::gui;
using Items = BubbleItemModel;
using ordered_json = nlohmann::ordered_json;

namespace {

struct FakeClock {
    double now = 1000.0;
    MessageRenderer::Clock fn() {
        return [this]() { return now; };
    }
};

QStringList lines(MessageRenderer& r) {
    QStringList out;
    auto* items = r.items();
    for (int i = 0; i < items->rowCount(); ++i) {
        const auto idx = items->index(i);
        out << items->data(idx, Items::KindRole).toString() + QLatin1Char(':') + items->data(idx, Items::TextRole).toString();
    }
    return out;
}

QObject* view_at(MessageRenderer& r, int row) { return r.items()->data(r.items()->index(row), Items::ViewRole).value<QObject*>(); }
QVariant role_at(MessageRenderer& r, int row, int role) { return r.items()->data(r.items()->index(row), role); }

}  // namespace

class MessageRendererTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(set_language("en-US", false)); }

    void textIsShownPerTwelveCharactersOrPerInterval() {
        FakeClock clock;
        MessageRenderer r(0.1, 1000, clock.fn());
        QAbstractItemModelTester tester(r.items(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        r.on_text_delta("dropped");  // before start
        r.start("q");
        // Nothing rendered yet: the first delta shows at once.
        r.on_text_delta("abcd");
        QCOMPARE(r.text(), QStringLiteral("abcd"));
        // Within the interval, 4-character deltas show three at a time.
        clock.now += 0.01;
        r.on_text_delta("efgh");
        r.on_text_delta("ijkl");
        QCOMPARE(r.text(), QStringLiteral("abcd"));
        r.on_text_delta("mnop");
        QCOMPARE(r.text(), QStringLiteral("abcdefghijklmnop"));
        // Three characters after more than the interval: at once.
        clock.now += 0.2;
        r.on_text_delta("xyz");
        QCOMPARE(r.text(), QStringLiteral("abcdefghijklmnopxyz"));
        // A delta that is only a control token changes nothing; an empty one neither.
        QSignalSpy changed(&r, &MessageRenderer::textChanged);
        clock.now += 0.2;
        r.on_text_delta("<|im_end|>");
        r.on_text_delta("");
        QCOMPARE(changed.count(), 0);
        QCOMPARE(r.full_response(), std::string("abcdefghijklmnopxyz"));
    }

    void mainTextIsSplitIntoBlocksThatNeverChangeAgain() {
        TextBlockModel blocks;
        QAbstractItemModelTester tester(&blocks, QAbstractItemModelTester::FailureReportingMode::QtTest);
        const auto row_text = [&](int row) { return blocks.data(blocks.index(row), TextBlockModel::TextRole).toString(); };
        QCOMPARE(blocks.update("Intro line\nstill intro"), std::string("Intro line\nstill intro"));
        QCOMPARE(blocks.blocks().size(), 0u);
        // The growing tail is the last row.
        QCOMPARE(blocks.rowCount(), 1);
        QCOMPARE(row_text(0), QStringLiteral("Intro line\nstill intro"));
        // A blank line ends a block; the rest stays the growing tail. The tail's row shows the finished
        // block (changed in place, not a row inserted before it), and the new tail gets a row after it.
        QSignalSpy inserted(&blocks, &QAbstractItemModel::rowsInserted);
        QSignalSpy changed(&blocks, &QAbstractItemModel::dataChanged);
        QCOMPARE(blocks.update("Intro line\nstill intro\n\n```py\nx = 1\n\ny = 2\n"), std::string("```py\nx = 1\n\ny = 2\n"));
        QCOMPARE(blocks.blocks().size(), 1u);
        QCOMPARE(blocks.rowCount(), 2);
        QCOMPARE(blocks.blocks()[0], QStringLiteral("Intro line\nstill intro\n\n"));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).value<QModelIndex>().row(), 0);
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(inserted.at(0).at(1).toInt(), 1);
        QCOMPARE(row_text(1), QStringLiteral("```py\nx = 1\n\ny = 2\n"));
        // Never inside a fence: the blank line in the code did not split it. The closing fence ends the
        // block, which shows as a code box.
        const std::string closed = "Intro line\nstill intro\n\n```py\nx = 1\n\ny = 2\n```\n\nafter";
        QCOMPARE(blocks.update(closed), std::string("\nafter"));
        QCOMPARE(blocks.blocks().size(), 2u);
        QCOMPARE(blocks.rowCount(), 3);
        QCOMPARE(blocks.blocks()[1], QStringLiteral("```py\nx = 1\n\ny = 2\n```\n"));
        const auto role = [&](int row, int r) { return blocks.data(blocks.index(row), r); };
        QCOMPARE(role(1, TextBlockModel::KindRole).toString(), QStringLiteral("code"));
        QCOMPARE(role(1, TextBlockModel::CodeRole).toString(), QStringLiteral("x = 1\n\ny = 2"));
        QCOMPARE(role(1, TextBlockModel::LanguageRole).toString(), QStringLiteral("py"));
        QCOMPARE(role(0, TextBlockModel::KindRole).toString(), QStringLiteral("markdown"));
        QCOMPARE(row_text(2), QStringLiteral("\nafter"));
        // A Markdown block keeps a reader's gap to the Markdown above it; a code box keeps its own.
        QCOMPARE(role(1, TextBlockModel::GapRole).toInt(), 0);
        QCOMPARE(role(2, TextBlockModel::GapRole).toInt(), 0);
        blocks.update("A paragraph\n\n## Heading\n");
        QCOMPARE(role(0, TextBlockModel::GapRole).toInt(), 0);
        QCOMPARE(role(1, TextBlockModel::GapRole).toInt(), kHeadingGap);
        blocks.update(closed);
        // Long text without blank lines is cut at a line end after 400 characters (a list, only before
        // one of its items after 1,200).
        std::string list = closed;
        for (int i = 0; i < 30; ++i) list += "\na line " + std::string(20, 'x');
        blocks.update(list);
        QVERIFY(blocks.blocks().size() >= 3);
        QVERIFY(blocks.blocks()[2].size() >= 400);
        // Replaced rather than grown: the blocks start over.
        QCOMPARE(blocks.update("Other text"), std::string("Other text"));
        QCOMPARE(blocks.blocks().size(), 0u);
        QCOMPARE(blocks.rowCount(), 1);
        QCOMPARE(row_text(0), QStringLiteral("Other text"));
        // A text that ends with a finished block has no tail row.
        blocks.update("One block\n\n");
        QCOMPARE(blocks.rowCount(), 1);
        QCOMPARE(blocks.blocks().size(), 1u);
    }

    // Whatever the pieces a stream arrives in, the rows show what the whole text split afresh shows:
    // no row keeps a text it had before (a paragraph between two code boxes once stayed cut at the
    // piece that ended inside it). Only the text after the last finished block is split again, so the
    // pieces go through every kind of place a split can go on from: inside a fence line, a long code
    // block cut in pieces, a table growing row by row, a multi-byte character; and a text replaced in
    // the middle of the stream (then growing again) is followed too.
    void rowsMatchTheTextSplitAfreshAfterEveryPiece() {
        std::string answer = "## 实现说明\n\n下面是完整实现。\n\n| 字段 | 类型 |\n|---|---|\n";
        for (int i = 0; i < 6; ++i) answer += "| field_" + std::to_string(i) + " | `int` |\n";
        answer += "\n```python\n";
        for (int i = 0; i < 24; ++i)
            answer += "result_" + std::to_string(i) + " = process_item(items[" + std::to_string(i) + "], cache)  # 处理\n";
        answer += "```\n\nThe C++ version:\n\n```cpp\nint main() { return 0; }\n```\n\n";
        // A loose list, and a list long enough to go on in a second block from one of its items.
        answer += "1. first\n\n2. second\n   more of it\n\n   - a sub-item\n\n";
        for (int i = 0; i < 30; ++i) answer += "1. 第 " + std::to_string(i) + " 项，every item numbered one\n";
        answer += "\n以上就是全部代码。";
        const auto rows_of = [](const MarkdownBlocks& split) {
            QStringList rows;
            const auto row = [&](const std::string& text, bool continues, bool goes_on) {
                const auto code = fenced_code(text);
                rows << QStringLiteral("%1|%2|%3|%4|%5")
                            .arg(code ? QStringLiteral("code") : QStringLiteral("markdown"), QString::fromStdString(text),
                                 code ? QString::fromStdString(code->code) : QString())
                            .arg(continues)
                            .arg(goes_on);
            };
            for (const auto& block : split.finished) row(block.text, block.continues_code, block.code_goes_on);
            // Of a growing table, its whole rows.
            const std::string tail(streamed_part(split.tail));
            if (!tail.empty()) row(tail, split.tail_continues_code, false);
            return rows;
        };
        const auto shown_rows = [](TextBlockModel& blocks) {
            QStringList rows;
            for (int row = 0; row < blocks.rowCount(); ++row) {
                const auto at = [&](int role) { return blocks.data(blocks.index(row), role); };
                rows << QStringLiteral("%1|%2|%3|%4|%5")
                            .arg(at(TextBlockModel::KindRole).toString(), at(TextBlockModel::TextRole).toString(),
                                 at(TextBlockModel::CodeRole).toString())
                            .arg(at(TextBlockModel::ContinuesRole).toBool())
                            .arg(at(TextBlockModel::GoesOnRole).toBool());
            }
            return rows;
        };
        // Pieces by size (whole characters, or any byte), and the table's and the code's lines one by one.
        struct Way {
            std::size_t bytes;  // 0: a line at a time
            bool whole_characters;
        };
        for (const Way way : {Way{1, false}, Way{5, false}, Way{7, true}, Way{40, true}, Way{64, false}, Way{200, true}, Way{0, true}}) {
            TextBlockModel blocks;
            QAbstractItemModelTester tester(&blocks, QAbstractItemModelTester::FailureReportingMode::QtTest);
            std::string text;
            const auto check = [&](const char* what) {
                const QStringList want = rows_of(split_markdown_blocks(text));
                const QStringList shown = shown_rows(blocks);
                if (shown != want) {
                    QFAIL(qPrintable(QStringLiteral("pieces of %1 bytes, %2 after %3 bytes: rows [%4] instead of [%5]")
                                         .arg(way.bytes)
                                         .arg(QLatin1String(what))
                                         .arg(text.size())
                                         .arg(shown.join(QStringLiteral(" / ")), want.join(QStringLiteral(" / ")))));
                }
            };
            for (std::size_t at = 0; at < answer.size();) {
                std::size_t n = way.bytes ? std::min(way.bytes, answer.size() - at) : answer.find('\n', at) + 1 - at;
                if (way.bytes == 0 && answer.find('\n', at) == std::string::npos) n = answer.size() - at;
                while (way.whole_characters && at + n < answer.size() && (static_cast<unsigned char>(answer[at + n]) & 0xC0) == 0x80) ++n;
                text += answer.substr(at, n);
                at += n;
                blocks.update(text);
                check("grown");
                if (QTest::currentTestFailed()) return;
            }
            // Replaced in the middle (its first block's heading changed, its code cut short), then grown again.
            text = text.substr(0, text.size() / 2).replace(0, 2, "#");
            blocks.update(text);
            check("replaced");
            if (QTest::currentTestFailed()) return;
            text += "\n```js\nlet x = 1;\n```\n\nDone.";
            blocks.update(text);
            check("grown after the replacement");
            if (QTest::currentTestFailed()) return;
            // Replaced by a longer text that differs in its first block.
            text = "X" + text.substr(1) + "\n\nMore.";
            blocks.update(text);
            check("replaced by a longer text");
            if (QTest::currentTestFailed()) return;
        }
    }

    void aShortPieceShowsWhenNothingFollowsIt() {
        // A model that pauses after a short piece: the piece shows when the throttle's interval is
        // over, not when the next piece or the reply's end comes.
        FakeClock clock;
        MessageRenderer r(0.05, 1000, clock.fn());
        r.start("q");
        r.on_text_delta("The first sentence is long enough.");
        QCOMPARE(r.text(), QStringLiteral("The first sentence is long enough."));
        r.on_text_delta(" The C");  // short, and within the interval: held for now
        QCOMPARE(r.text(), QStringLiteral("The first sentence is long enough."));
        QSignalSpy shown(&r, &MessageRenderer::textChanged);
        QVERIFY(shown.wait());
        QCOMPARE(r.text(), QStringLiteral("The first sentence is long enough. The C"));
        QCOMPARE(r.tailText(), QStringLiteral("The first sentence is long enough. The C"));
    }

    void refreshesAreThrottledButForcedOnesAreNot() {
        FakeClock clock;
        MessageRenderer r(0.1, 0, clock.fn());
        r.start("q");
        r.flush();
        const int first = r.refresh_count();
        QCOMPARE(first, 1);
        r.add_system_message("a");
        r.flush();  // within the interval
        QCOMPARE(r.refresh_count(), first);
        clock.now += 0.1;
        r.flush();
        QCOMPARE(r.refresh_count(), first + 1);
        r.flush();  // nothing changed since
        QCOMPARE(r.refresh_count(), first + 1);
        r.flush(true);
        QCOMPARE(r.refresh_count(), first + 2);
        r.set_has_page(false);
        r.flush(true);
        QCOMPARE(r.refresh_count(), first + 2);
        QCOMPARE(r.bubbleWidth(), 760);  // unknown page width counts as 1200
    }

    void stepTextGoesToTheCurrentStepAndStepsFold() {
        FakeClock clock;
        MessageRenderer r(0.1, 1000, clock.fn());
        r.start("q");
        r.on_step_started(1);
        r.on_step_finished(1, "continue");
        r.on_step_started(2);
        QCOMPARE(lines(r), (QStringList{QStringLiteral("step:Step 1 · continue"), QStringLiteral("step:Step 2 in progress...")}));
        r.on_text_delta("thinking about step two");  // the panel joins step 2 with its first text
        QCOMPARE(lines(r).last(), QStringLiteral("step_text:thinking about step two"));
        QVERIFY(r.full_response().empty());
        // "continue" left step 1 open with a downward arrow; finishing step 2 folds step 1.
        QCOMPARE(role_at(r, 0, Items::ArrowRole).toString(), QStringLiteral("expand_more"));
        QCOMPARE(role_at(r, 0, Items::ExpandedRole).toBool(), true);
        r.on_step_finished(2, "finalize");
        QCOMPARE(role_at(r, 0, Items::ExpandedRole).toBool(), false);
        QCOMPARE(role_at(r, 0, Items::ArrowRole).toString(), QStringLiteral("chevron_right"));
        QCOMPARE(role_at(r, 1, Items::BorderColorRole).toString(), QStringLiteral("GREEN_400"));
        QCOMPARE(role_at(r, 2, Items::VisibleRole).toBool(), false);  // step 2's text folded at "finalize"
        clock.now += 1;
        r.on_text_delta("main");  // no step current: the main text
        QCOMPARE(r.text(), QStringLiteral("main"));
        // A click shows a folded step again, arrow down.
        const int refreshes = r.refresh_count();
        r.toggleStep(role_at(r, 1, Items::GroupRole).toInt());
        QCOMPARE(role_at(r, 2, Items::VisibleRole).toBool(), true);
        QCOMPARE(role_at(r, 1, Items::ArrowRole).toString(), QStringLiteral("expand_more"));
        QCOMPARE(r.refresh_count(), refreshes + 1);
        // A step that has not finished does not fold.
        r.on_step_started(3);
        const int header3 = r.items()->rowCount() - 1;
        r.toggleStep(role_at(r, header3, Items::GroupRole).toInt());
        QCOMPARE(role_at(r, header3, Items::ExpandedRole).toBool(), true);
    }

    void aRepeatedStepNumberOpensANewGroup() {
        MessageRenderer r(0.1, 1000, {});
        r.start("q");
        r.on_step_started(2);
        r.on_step_finished(2, "continue");
        r.on_step_started(2);
        QCOMPARE(lines(r), (QStringList{QStringLiteral("step:Step 2 · continue"), QStringLiteral("step:Step 2 in progress...")}));
        QVERIFY(role_at(r, 0, Items::GroupRole).toInt() != role_at(r, 1, Items::GroupRole).toInt());
    }

    void toolCardsAreReplacedInPlaceAndUnknownResultsIgnored() {
        MessageRenderer r(0.1, 1000, {});
        r.on_tool_start("x", "bash", ordered_json::object());  // before start: nothing
        QCOMPARE(r.items()->rowCount(), 0);
        r.start("q");
        r.on_step_started(1);
        r.on_tool_start("t1", "download_skill", {{"skill_name", "pdf"}});
        r.on_tool_start("t2", "bash", ordered_json::object());
        QCOMPARE(role_at(r, 1, Items::ParamsRole).toString(), QStringLiteral("Parameters: {\"skill_name\": \"pdf\"}"));
        QCOMPARE(role_at(r, 2, Items::ParamsRole).toString(), QString());  // no arguments: no line
        QVERIFY(qobject_cast<SkillCallView*>(view_at(r, 1)));  // download_skill is a tool card
        QCOMPARE(role_at(r, 1, Items::InBodyRole).toBool(), true);

        r.on_tool_result("nope", "bash", "ok");  // never started: ignored
        r.on_tool_result("t1", "download_skill", R"({"ok": false, "error_code": "NOT_FOUND", "summary": "no such skill"})");
        auto* card = qobject_cast<SkillCallView*>(view_at(r, 1));
        QVERIFY(card);
        QCOMPARE(card->status(), QStringLiteral("error"));
        QCOMPARE(lines(r).size(), 3);  // replaced, not added
        r.on_tool_result("t2", "bash", "total 0");
        QCOMPARE(qobject_cast<SkillCallView*>(view_at(r, 2))->status(), QStringLiteral("success"));
    }

    void skillCardTakesLiveRowsThenItsResult() {
        MessageRenderer r(0.1, 1000, {});
        r.start("q");
        r.on_skill_step(1, "read_file", "success", "strong", "x");  // no card yet: nothing
        r.on_tool_start("c1", "pdf", {{"skill_name", "pdf"}, {"request", "r"}});
        QVERIFY(r.has_active_skill());
        auto* card = qobject_cast<SkillExecutionView*>(view_at(r, 0));
        QVERIFY(card);
        QCOMPARE(card->skillName(), QStringLiteral("pdf"));
        const int before = r.refresh_count();
        r.on_skill_step(1, "read_file", "success", "strong", "read it");
        QCOMPARE(card->steps()->rowCount(), 1);
        QCOMPARE(r.refresh_count(), before + 1);  // a live row refreshes at once
        r.on_tool_result("c1", "pdf", "not json");  // unreadable: the card stays as it is
        QCOMPARE(card->status(), QStringLiteral("running"));
        r.on_tool_result("c1", "pdf", R"({"success": false, "error": "timeout"})");
        QCOMPARE(card->status(), QStringLiteral("error"));
        QVERIFY(!r.has_active_skill());

        r.on_tool_start("c2", "execute_skill", {{"request", "r"}});  // no skill_name: "unknown"
        QCOMPARE(qobject_cast<SkillExecutionView*>(view_at(r, 1))->skillName(), QStringLiteral("unknown"));
    }

    // A final text that differs from the streamed one only by a trim (or in its last block) keeps the
    // blocks already laid out: no reset, only the blocks that read differently change. The log line
    // is short whatever the answer's length.
    void aTrimmedFinalTextChangesOnlyWhatDiffers() {
        FakeClock clock;
        MessageRenderer r(0.1, 1000, clock.fn());
        QSignalSpy notes(&r, &MessageRenderer::debugNote);
        r.start("q");
        std::string answer = "\n# 报告\n\n";
        for (int i = 0; i < 6; ++i) {
            answer += "```cpp\n";
            for (int k = 0; k < 60; ++k) answer += "int value_" + std::to_string(k) + " = " + std::to_string(i * k) + ";\n";
            answer += "```\n\n| 列 | 值 |\n|---|---|\n";
            for (int k = 0; k < 20; ++k) answer += "| 行 " + std::to_string(k) + " | " + std::to_string(k) + " |\n";
            answer += "\n";
        }
        // Pieces of about 50 bytes, whole characters as a model's stream delivers them.
        for (std::size_t at = 0; at < answer.size();) {
            std::size_t n = std::min<std::size_t>(50, answer.size() - at);
            while (at + n < answer.size() && (static_cast<unsigned char>(answer[at + n]) & 0xC0) == 0x80) ++n;
            r.on_text_delta(answer.substr(at, n));
            at += n;
        }
        TextBlockModel* blocks = r.blocks();
        const auto before = blocks->blocks();
        QVERIFY(before.size() > 12);
        QSignalSpy resets(blocks, &QAbstractItemModel::modelReset);
        QSignalSpy removed(blocks, &QAbstractItemModel::rowsRemoved);
        QSignalSpy changed(blocks, &QAbstractItemModel::dataChanged);

        r.finalize_text(std::string(answer.substr(1, answer.size() - 3)));  // trimmed at both ends
        QCOMPARE(resets.count(), 0);
        // The first block lost its leading line end, the last one went into the tail.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).value<QModelIndex>().row(), 0);
        QCOMPARE(removed.count(), 1);
        int same = 0;
        const auto after = blocks->blocks();
        for (const QString& block : before) same += std::count(after.begin(), after.end(), block) > 0;
        QVERIFY(same >= static_cast<int>(before.size()) - 2);
        QCOMPARE(notes.count(), 1);
        const QString note = notes.at(0).at(0).toString();
        QVERIFY2(note.size() < 300, qPrintable(note));
        QVERIFY2(note.contains(QStringLiteral("first difference at character 0")), qPrintable(note));

        // Every table of the answer is one block with all its 20 rows.
        int tables = 0;
        const auto texts = blocks->blocks();
        QStringList shown(texts.begin(), texts.end());
        shown << r.tailText();  // the last table ends the text: it is the tail
        for (const QString& block : shown) {
            if (!block.contains(QStringLiteral("|---|"))) continue;
            ++tables;
            QVERIFY2(block.contains(QStringLiteral("| 行 19 |")), qPrintable(block));
        }
        QCOMPARE(tables, 6);
    }

    void aReleasedRendererLivesWhileAViewShowsIt() {
        // The bubble of a finished reply stays on screen until the message that replaces it has laid
        // itself out: its renderer goes only when the reply is over and no view shows it.
        const auto deleted_after = [](auto&& steps) {
            QPointer<MessageRenderer> r = new MessageRenderer(0.03, 1200);
            steps(*r);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            const bool deleted = r.isNull();
            delete r.data();  // one still alive is this test's to free
            return deleted;
        };
        QVERIFY(deleted_after([](MessageRenderer& r) { r.release(); }));
        QVERIFY(!deleted_after([](MessageRenderer& r) {
            r.viewAttached();
            r.release();
        }));
        QVERIFY(deleted_after([](MessageRenderer& r) {
            r.viewAttached();
            r.release();
            r.viewDetached();
        }));
        // A view made again (scrolled back into the list) counts once more; the reply still running
        // keeps its renderer whatever the views do.
        QVERIFY(!deleted_after([](MessageRenderer& r) {
            r.viewAttached();
            r.viewAttached();
            r.viewDetached();
            r.release();
        }));
        QPointer<MessageRenderer> running = new MessageRenderer(0.03, 1200);
        running->viewAttached();
        running->viewDetached();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!running.isNull());
        delete running.data();
    }

    void finishingAReply() {
        FakeClock clock;
        MessageRenderer r(0.1, 1000, clock.fn());
        QSignalSpy warnings(&r, &MessageRenderer::debugNote);
        r.start("q");
        r.on_text_delta("Hello wor");
        clock.now += 0.01;
        r.on_text_delta("ld");  // still held back by the throttle
        QCOMPARE(r.text(), QStringLiteral("Hello wor"));
        r.finalize_text("Hello world");
        QCOMPARE(r.text(), QStringLiteral("Hello world"));
        QCOMPARE(warnings.count(), 0);
        r.finalize_text("Something else");
        QCOMPARE(warnings.count(), 1);
        QCOMPARE(warnings.at(0).at(0).toString(),
                 QStringLiteral("[FINALIZE] TEXT MISMATCH: 11 chars replaced by 14 chars, first difference at character 0: "
                                "\"Hello world\" -> \"Something else\""));
        QCOMPARE(r.text(), QStringLiteral("Something else"));
        QVERIFY(r.contentVisible());

        MessageRenderer empty(0.1, 1000, clock.fn());
        empty.start("q");
        empty.finalize_text(std::nullopt);
        QVERIFY(!empty.contentVisible());

        MessageRenderer failed(0.1, 1000, clock.fn());
        failed.show_error("boom");  // before start: nothing
        QCOMPARE(failed.items()->rowCount(), 0);
        failed.start("q");
        failed.on_text_delta("part");
        clock.now += 0.01;
        failed.on_text_delta("ial");
        failed.show_error("boom");
        QCOMPARE(failed.text(), QStringLiteral("partial"));  // what was streamed stays, all of it
        QCOMPARE(lines(failed).last(), QStringLiteral("error:Error: boom"));
    }

    // A streamed table shows each row once it has come whole (a row cut short lays out at another
    // height); once the reply ends, however it ends, or its step does, the text shows all it holds, a
    // last row without its line end too.
    void aTableRowShowsOnceItIsWhole() {
        const auto last_row = [](TextBlockModel* blocks) {
            const int rows = blocks->rowCount();
            return rows == 0 ? QString() : blocks->data(blocks->index(rows - 1), TextBlockModel::TextRole).toString();
        };
        const QString table = QStringLiteral("| k | v |\n|---|---|\n| a | 1 |\n| b | 2 |");
        for (const QString& ending : {QStringLiteral("finished"), QStringLiteral("stopped"), QStringLiteral("failed"), QStringLiteral("step")}) {
            FakeClock clock;
            MessageRenderer r(0.1, 1000, clock.fn());
            r.start("q");
            if (ending == QLatin1String("step")) r.on_step_started(1);
            // Each piece is long enough to show at once.
            r.on_text_delta("| k | v |\n|--");
            TextBlockModel* blocks = ending == QLatin1String("step") ? qobject_cast<TextBlockModel*>(view_at(r, 1)) : r.blocks();
            QVERIFY(blocks);
            QCOMPARE(blocks->rowCount(), 0);  // a header without the line under it: nothing yet
            r.on_text_delta("-|---|\n| a | 1");
            QCOMPARE(last_row(blocks), QStringLiteral("| k | v |\n|---|---|\n"));
            r.on_text_delta(" |\n| b | 2 |");
            QCOMPARE(last_row(blocks), QStringLiteral("| k | v |\n|---|---|\n| a | 1 |\n"));
            QCOMPARE(blocks->data(blocks->index(0), TextBlockModel::TableColumnsRole).toInt(), 2);
            if (ending == QLatin1String("finished")) r.finalize_text(std::nullopt);
            else if (ending == QLatin1String("stopped")) r.show_stopped();
            else if (ending == QLatin1String("failed")) r.show_error("boom");
            else r.on_step_finished(1, "done");
            QCOMPARE(last_row(blocks), table);
        }
    }

    void theProgressNoticeEndsAsTheReplyDid() {
        // "Thinking" is never left on a reply that stopped or failed: the notice says how it ended,
        // once, in a readable grey (orange or red on their dark tones read at about 2:1).
        const auto ended = [](const std::function<void(MessageRenderer&)>& end) {
            MessageRenderer r(0.1, 1000);
            r.start("q");
            r.add_progress_notice("🚀 AI 开始思考...");
            r.on_step_started(1);
            r.on_text_delta("some text");
            end(r);
            QStringList shown;
            for (int i = 0; i < r.items()->rowCount(); ++i) {
                if (role_at(r, i, Items::KindRole).toString() != QStringLiteral("notice")) continue;
                shown << role_at(r, i, Items::NoticeKindRole).toString() + QLatin1Char(':') +
                             role_at(r, i, Items::TextRole).toString();
            }
            return shown;
        };
        const QStringList stopped = ended([](MessageRenderer& r) { r.show_stopped(); });
        QCOMPARE(stopped, QStringList{QStringLiteral("system:") + QString::fromStdString(t("chat.reply_stopped"))});
        const QStringList failed = ended([](MessageRenderer& r) { r.show_error("boom"); });
        QCOMPARE(failed, QStringList{QStringLiteral("system:") + QString::fromStdString(t("chat.reply_failed"))});
        // A reply that ends well keeps it (its bubble is replaced by the finished message).
        const QStringList finished = ended([](MessageRenderer& r) { r.finalize_text("some text"); });
        QCOMPARE(finished, QStringList{QStringLiteral("system:🚀 AI 开始思考...")});
        // Stopped twice: turned once, then the usual notice.
        const QStringList twice = ended([](MessageRenderer& r) {
            r.show_stopped();
            r.show_stopped();
        });
        QCOMPARE(twice.size(), 2);
    }
};

TOVALIN_GUI_TEST_MAIN(MessageRendererTest)
#include "message_renderer_qtest.moc"
