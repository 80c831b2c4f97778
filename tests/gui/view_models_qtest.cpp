// The chat widgets' view-models without a window: their list models under QAbstractItemModelTester,
// their properties as QML reads them, copying, link opening and the translator bridge.
#include <memory>

#include <QAbstractItemModelTester>
#include <QClipboard>
#include <QSignalSpy>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextList>
#include <QTextTable>
#include <QtTest/QtTest>

#include "gui/i18n/i18n.h"
#include "gui/modules/i18n_bridge.h"
#include "gui/modules/theme.h"
#include "gui/widgets/chat_message_view.h"
#include "gui/widgets/markdown_styler.h"
#include "gui/widgets/skill_card_views.h"
#include "support/gui_test_main.h"
#include "support/temp_home.h"
#include "utils/resources.h"

using namespace tovalin::gui;

// The tests drive each object through its setters or fill calls and compare the strings, colours
// and row data that come out. List models are borrowed by pointer from the view that owns them, so
// a view has to stay alive while its model is read. The application language, the link opener and
// the clipboard are shared by the whole process. A test that expects Chinese therefore sets the
// language itself before it reads any text, and the link test puts back a harmless opener at its
// end.
class ViewModelsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Some tests read the cards' Chinese texts; each starts in English.
    void cleanup() { QVERIFY(set_language("en-US", false)); }

    // One view takes all the texts, so the model goes from 1 row to 3, back to 1, up to many and
    // down to 3 again. The tester checks its change signals at each step.
    void contentBlocksFollowTheText() {
        ChatMessageView view;
        // Declared after the view, so it is destroyed first and never watches a dead model. In
        // QtTest mode a broken model rule counts as a test failure and does not abort the program.
        QAbstractItemModelTester tester(view.blocks(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(view.blocks()->rowCount(), 1);  // empty text: one plain block

        // The fence cuts this into three rows: the sentence before it, the code with its language
        // tag, and the rest. The newline after "make" and the space before "done" are not part of
        // the row texts.
        view.setText(QStringLiteral("Run `ls` then ```sh\nmake\n``` done"));
        // Fetched once and read again after every later setText(), so the view has to update its
        // model in place and not swap in a new one.
        const auto* blocks = view.blocks();
        QCOMPARE(blocks->rowCount(), 3);
        auto role = [&](int row, int r) { return blocks->data(blocks->index(row), r).toString(); };
        QCOMPARE(role(0, ContentBlockModel::KindRole), QStringLiteral("rich"));
        QVERIFY(role(0, ContentBlockModel::HtmlRole).contains(QStringLiteral("<code")));
        QCOMPARE(role(1, ContentBlockModel::KindRole), QStringLiteral("code"));
        QCOMPARE(role(1, ContentBlockModel::LanguageRole), QStringLiteral("sh"));
        QCOMPARE(role(1, ContentBlockModel::TextRole), QStringLiteral("make"));
        QCOMPARE(role(2, ContentBlockModel::TextRole), QStringLiteral("done"));

        // A heading and a list turn the whole text into one Markdown block. It carries no ready
        // HTML, unlike the "rich" row above, so a delegate has to work from TextRole.
        view.setText(QStringLiteral("## 标题\n- 项目"));
        QCOMPARE(blocks->rowCount(), 1);
        QCOMPARE(role(0, ContentBlockModel::KindRole), QStringLiteral("markdown"));
        QCOMPARE(role(0, ContentBlockModel::HtmlRole), QString());
        // Only row 0 exists, so index(5) is an invalid index, and data() has to answer it with an
        // invalid QVariant.
        QVERIFY(!blocks->data(blocks->index(5), ContentBlockModel::TextRole).isValid());
        QVERIFY(!view.loadsInSteps());

        // A long Markdown answer: the streamed bubble's blocks, joined without gaps, laid out in steps.
        QString answer = QStringLiteral("# Long\n\n");
        // The answer must be long enough to be cut into more than kBlocksLoadedAtOnce blocks. If
        // that constant is raised, the 300 may have to grow with it, which the next check would
        // show.
        for (int i = 0; i < 300; ++i) answer += QStringLiteral("- item %1 with `code`\n").arg(i);
        view.setText(answer);
        QVERIFY(blocks->rowCount() > ChatMessageView::kBlocksLoadedAtOnce);
        QVERIFY(view.loadsInSteps());
        QString joined;
        // Row 0 opens the bubble and joins nothing. Every later row continues the same Markdown,
        // so it is marked as joined and gets no gap above it.
        for (int row = 0; row < blocks->rowCount(); ++row) {
            QCOMPARE(role(row, ContentBlockModel::KindRole), QStringLiteral("markdown"));
            QCOMPARE(blocks->data(blocks->index(row), ContentBlockModel::JoinedRole).toBool(), row > 0);
            joined += role(row, ContentBlockModel::TextRole);
        }
        // Cutting may not lose or add a character: one newline trimmed at a cut would already make
        // the two strings differ.
        QCOMPARE(joined, answer);
        // Plain text after code is a new piece, with the gap.
        view.setText(QStringLiteral("Run `ls` then ```sh\nmake\n``` done"));
        QCOMPARE(blocks->data(blocks->index(1), ContentBlockModel::JoinedRole).toBool(), false);
    }

    // Metadata is put together as model-time-(steps, duration). A part without a value disappears
    // together with its separator, which the three expected strings show step by step.
    void bubbleAndMetadataFollowTheInputs() {
        QVERIFY(set_language("zh-CN", false));
        ChatMessageView view;
        QSignalSpy changed(&view, &ChatMessageView::changed);
        view.setText(QStringLiteral("一二三四五六七八九十"));
        view.setMaxWidth(500);
        // The ten characters need less room than the limit of 500, so the bubble shrinks to its
        // text and does not fill the maximum width.
        QCOMPARE(view.bubbleWidth(), 200);
        // The 59 seconds are there to show that the time is cut, not rounded: 14:05:59 reads 14:05
        // and not 14:06.
        view.setTimestamp(QDateTime(QDate(2026, 12, 14), QTime(14, 5, 59)));
        view.setSteps(3);
        // From one second up the duration has one decimal, so 2.46 becomes 2.5s. The 0.4 further
        // down is below a second and reads 400ms.
        view.setDurationSeconds(2.46);
        view.setModelName(QStringLiteral("m"));
        QCOMPARE(view.metadata(), QStringLiteral("m-14:05-(3步, 2.5s)"));
        QCOMPARE(view.bubbleColor(), QStringLiteral("GREY_800"));
        QCOMPARE(view.avatarIcon(), QStringLiteral("smart_toy"));
        // A user's bubble shows the time alone, although the model name, steps and duration set
        // above are still stored.
        view.setIsUser(true);
        QCOMPARE(view.metadata(), QStringLiteral("14:05"));
        QCOMPARE(view.bubbleColor(), QStringLiteral("BLUE_600"));
        QCOMPARE(view.avatarColor(), QStringLiteral("BLUE_700"));
        view.setIsUser(false);
        // An invalid QVariant means that there is no step count, which is different from a count
        // of 0. With the name emptied as well, only the time and the duration remain.
        view.setSteps(QVariant());
        view.setDurationSeconds(0.4);
        view.setModelName(QString());
        QCOMPARE(view.metadata(), QStringLiteral("14:05-(400ms)"));
        // Eleven setter calls came before this, each with a new value. The check is a lower bound,
        // so it does not fix the exact number of signals.
        QVERIFY(changed.count() >= 8);
        // Read from a fresh view, because the one above was given a limit of 500.
        QCOMPARE(ChatMessageView().maxWidth(), 700);
    }

    // The scheme is checked before the opener is called. Five links go in and only two arrive in
    // the list, so a refused link is stopped in openLink() and not by the opener's answer.
    void onlyWebAndMailLinksReachTheBrowser() {
        QList<QUrl> opened;
        // The opener is static and serves every view. This one holds a reference to the local
        // list, so it must not stay installed after the test ends.
        ChatMessageView::set_link_opener([&](const QUrl& url) {
            opened.push_back(url);
            return true;
        });
        ChatMessageView view;
        QVERIFY(view.openLink(QStringLiteral("https://example.com/a")));
        QVERIFY(view.openLink(QStringLiteral("mailto:me@example.com")));
        QVERIFY(!view.openLink(QStringLiteral("file:///etc/passwd")));
        QVERIFY(!view.openLink(QStringLiteral("javascript:alert(1)")));
        // An address without a scheme is refused too; it is not resolved against any base.
        QVERIFY(!view.openLink(QStringLiteral("relative/path")));
        QCOMPARE(opened.size(), 2);
        QCOMPARE(opened[0], QUrl(QStringLiteral("https://example.com/a")));
        ChatMessageView::set_link_opener([](const QUrl&) { return false; });
    }

    // The argument of copy() decides everything: with false, neither the clipboard nor the signal
    // may be touched, and with true both have to follow.
    void codeBlockCopiesOnlyWhenShown() {
        CodeBlockView block;
        block.setCode(QStringLiteral("print('中文')"));
        // Without a language the label falls back to "text". A given one is shown in lower case,
        // so "Python" becomes "python".
        QCOMPARE(block.languageLabel(), QStringLiteral("text"));
        block.setLanguage(QStringLiteral("Python"));
        QCOMPARE(block.languageLabel(), QStringLiteral("python"));

        // A known text goes in first, so that an unwanted copy would be seen as a change.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        QSignalSpy copied(&block, &CodeBlockView::copied);
        QVERIFY(!block.copy(false));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
        QCOMPARE(copied.count(), 0);
        QVERIFY(block.copy(true));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("print('中文')"));
        QCOMPARE(copied.count(), 1);
        QCOMPARE(copied.at(0).at(0).toString(), QStringLiteral("Code copied to clipboard!"));
    }

    void skillCallAndNoticeLooks() {
        SkillCallView call;
        call.setSkillName(QStringLiteral("bash"));
        QCOMPARE(call.title(), QStringLiteral("Using skill: bash"));
        QCOMPARE(call.icon(), QStringLiteral("hourglass_empty"));
        QCOMPARE(call.resultText(), QString());
        call.setStatus(QStringLiteral("success"));
        // One character over the limit: of 301, the first 300 are kept and "..." is added, which
        // makes 303 in all.
        call.setResult(QString(301, QLatin1Char('r')));
        QCOMPARE(call.resultText(), QString(300, QLatin1Char('r')) + QStringLiteral("..."));
        // The error text stays empty while the status is "success", even though a result is set.
        QCOMPARE(call.errorText(), QString());
        call.setStatus(QStringLiteral("error"));
        // An error that brings no result still needs something to show, so a general message takes
        // its place.
        call.setResult(QVariant());
        QCOMPARE(call.errorText(), QStringLiteral("Execution failed"));
        QCOMPARE(call.color(), QStringLiteral("RED"));

        SystemMessageView notice;
        // No kind has been set yet, so this is the default look.
        QCOMPARE(notice.textColor(), QStringLiteral("BLUE_400"));
        notice.setKind(QStringLiteral("error"));
        QCOMPARE(notice.backgroundColor(), QStringLiteral("RED_900"));
    }

    // Follows one run through its life: the empty start, steps arriving while it runs, the final
    // result, and a step that comes too late. The order matters, because what a new step does to
    // the tile depends on whether the run has finished.
    void skillRunGoesFromRunningToFinished() {
        QVERIFY(set_language("zh-CN", false));
        SkillExecutionView run;
        QAbstractItemModelTester tester(run.steps(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        run.setSkillName(QStringLiteral("pdf"));
        QCOMPARE(run.title(), QStringLiteral("执行技能: pdf"));
        QCOMPARE(run.statusText(), QStringLiteral("执行中..."));
        QCOMPARE(run.stepsTitle(), QStringLiteral("执行步骤"));
        QCOMPARE(run.stepsSubtitle(), QStringLiteral("0 个步骤"));
        QVERIFY(run.expanded());

        // The tile starts open, so it is closed here first; otherwise the check after the new step
        // would prove nothing.
        run.setExpanded(false);
        run.add_step(1, "read_file", "success", "medium", std::string(90, 's'), 12.5);
        QVERIFY(run.expanded());  // a new step opens the tile while running
        // The second way to add a step, with Qt strings. It appends to the same model as
        // add_step(), and its empty fourth argument is what leaves this row without a badge.
        run.addStep(2, QStringLiteral("bash"), QStringLiteral("error"), QString(), QStringLiteral("exit 1"));
        QCOMPARE(run.stepsSubtitle(), QStringLiteral("2 个步骤"));
        const auto* steps = run.steps();
        QCOMPARE(steps->rowCount(), 2);
        auto at = [&](int row, int role) { return steps->data(steps->index(row), role); };
        QCOMPARE(at(0, SkillStepModel::BadgeTextRole).toString(), QStringLiteral("中"));
        QCOMPARE(at(0, SkillStepModel::BadgeBackgroundRole).toString(), QStringLiteral("BLUE_700"));
        // The summary of 90 characters is cut to 80 and "..." is added.
        QCOMPARE(at(0, SkillStepModel::SummaryRole).toString(), QString(80, QLatin1Char('s')) + QStringLiteral("..."));
        QCOMPARE(at(0, SkillStepModel::StatusColorRole).toString(), QStringLiteral("GREEN_400"));
        QCOMPARE(at(1, SkillStepModel::HasBadgeRole).toBool(), false);
        QCOMPARE(at(1, SkillStepModel::StatusIconRole).toString(), QStringLiteral("error"));
        // The time is stored unchanged, and 12.5 has an exact binary form, so comparing with == is
        // sound here.
        QCOMPARE(steps->steps()[0].elapsed_ms, std::optional<double>(12.5));

        // "ok" set to true ends the run as a success. The empty response does not hide the result,
        // because the turn count still gives it a line to show.
        run.setFinalResult(QVariantMap{{"ok", true},
                                       {"output", QVariantMap{{"final_response", ""},
                                                              {"execution_summary", QVariantMap{{"turn_count", 2}}}}}});
        QCOMPARE(run.status(), QStringLiteral("success"));
        QCOMPARE(run.statusText(), QStringLiteral("已完成"));
        QCOMPARE(run.icon(), QStringLiteral("check_circle"));
        QCOMPARE(run.stepsTitle(), QStringLiteral("执行步骤 (共 2 步)"));
        QVERIFY(run.resultVisible());
        QCOMPARE(run.finalResponse(), QString());
        QCOMPARE(run.statItems(), QStringList{QStringLiteral("执行轮次: 2")});  // a whole number, not 2.0

        run.setExpanded(false);
        run.add_step(3, "late", "success");
        QVERIFY(!run.expanded());  // finished: late steps are listed but do not open the tile
        QCOMPARE(steps->rowCount(), 3);
    }

    void skillRunFailureAndUnreadableResults() {
        SkillExecutionView run;
        // A string is parsed as JSON first. One that does not parse is ignored, so the run keeps
        // its "running" status and shows no result.
        run.setFinalResult(QStringLiteral("not json"));
        QCOMPARE(run.status(), QStringLiteral("running"));
        QVERIFY(!run.resultVisible());
        // Here the outcome is given under "success" where the map in the test above used "ok". The
        // error message is passed through as it came, while the status text follows the window's
        // language.
        run.setFinalResult(QStringLiteral(R"({"success": false, "error": "超时"})"));
        QCOMPARE(run.status(), QStringLiteral("error"));
        QCOMPARE(run.statusText(), QStringLiteral("Execution failed"));
        QCOMPARE(run.statusColor(), QStringLiteral("RED"));
        QCOMPARE(run.errorText(), QStringLiteral("超时"));
    }

    void bridgeRetranslatesAndLetsGoOfTheTranslator() {
        tovalin::test::ScopedHome home;
        std::ostringstream out;
        // A translator of the test's own, apart from the one set_language() changes. Its first
        // callback answers en-US, so the first texts are English whatever the machine is set to.
        I18n i18n(tovalin::utils::resources_dir() / "locales",
                  {[]() { return std::optional<std::string>("en-US"); }, {}}, out);
        {
            // The bridge has its own scope so that it is destroyed while the translator still
            // lives. Only then can the observer count be read afterwards.
            I18nBridge bridge(i18n, nullptr);
            QSignalSpy spy(&bridge, &I18nBridge::languageChanged);
            QCOMPARE(bridge.t(QStringLiteral("sidebar.new_chat")), QStringLiteral("New chat"));
            QCOMPARE(bridge.tp(QStringLiteral("sidebar.msg_count"), 1), QStringLiteral("1 message"));
            QCOMPARE(bridge.t(QStringLiteral("status.using_tool"), {{"tool_name", "grep"}}), QStringLiteral("Using grep..."));
            // Numbers from QML may arrive as doubles. The 5.0 has to be printed as 5, not as 5.0.
            QCOMPARE(bridge.tp(QStringLiteral("chat.skill_count"), 5, {{"count", 5.0}}), QStringLiteral("5 skills"));
            // The second argument only picks the singular or plural form; the number in this text
            // comes from the parameter "loaded".
            QCOMPARE(bridge.tp(QStringLiteral("status.sessions_loaded"), 1, {{"loaded", 1}}), QStringLiteral("1 session loaded"));
            // A language that is not available is refused, and since nothing changed no signal may
            // go out.
            QVERIFY(!bridge.setLanguage(QStringLiteral("ja-JP"), false));
            QCOMPARE(spy.count(), 0);
            QVERIFY(bridge.setLanguage(QStringLiteral("zh-CN"), false));
            QCOMPARE(spy.count(), 1);
            QCOMPARE(bridge.revision(), 1);
            QCOMPARE(bridge.language(), QStringLiteral("zh-CN"));
            QCOMPARE(bridge.t(QStringLiteral("sidebar.new_chat")), QStringLiteral("新对话"));
            QCOMPARE(bridge.availableLanguages().size(), 2);
            QCOMPARE(i18n.observer_count(), 1u);
        }
        QCOMPARE(i18n.observer_count(), 0u);  // the closed view left nothing behind
        // Switching once more runs the notification with the bridge gone. An observer left behind
        // would be called on a destroyed object here.
        QVERIFY(i18n.set_language("en-US", false));
    }

    void markdownCodeTakesTheCodeColours() {
        QTextDocument doc;
        doc.setMarkdown(QStringLiteral("plain `inline` text\n\n```py\nblock()\n```\n"));
        style_markdown_code(&doc);
        // find() returns a cursor placed at the end of the match, and charFormat() gives the
        // format of the character before it, so this reads the last letter of the needle.
        auto format_at = [&](const QString& needle) {
            QTextCursor c = doc.find(needle);
            return c.charFormat();
        };
        QCOMPARE(format_at(QStringLiteral("inline")).foreground().color(), QColor(QStringLiteral("#FFB74D")));
        QCOMPARE(format_at(QStringLiteral("inline")).background().color(), QColor(QStringLiteral("#212121")));
        QCOMPARE(format_at(QStringLiteral("block")).background().color(), QColor(QStringLiteral("#212121")));
        // Normal text must have no background brush at all; a colour that merely looks the same
        // would not pass.
        QVERIFY(format_at(QStringLiteral("plain")).background().style() == Qt::NoBrush);
        QCOMPARE(doc.toPlainText(), QStringLiteral("plain inline text\nblock()"));  // only colours change
        // A null document is accepted and ignored; reaching the end of the test is the check.
        style_markdown_code(nullptr);
    }

    void markdownFillsTheViewsDocumentAndKeepsItsShape() {
        const QString markdown = QStringLiteral(
            "## Title\n\nplain `inline` and [site](https://example.com/a?b=1)\n\n"
            "| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |\n\n```py\nblock()\n```\n\n![chart](https://example.com/c.png)\n");
        QFont font;
        font.setPixelSize(14);
        QTextDocument view;
        // Old content goes in first, to show that filling replaces the text and does not append to
        // it.
        view.setPlainText(QStringLiteral("what the view showed before"));
        fill_markdown_document(view, markdown, font);
        QVERIFY(!view.toPlainText().contains(QStringLiteral("before")));
        // The digit 3 occurs only in the last table row, so the cursor found here is sure to stand
        // inside the table.
        QTextCursor table_cursor = view.find(QStringLiteral("3"));
        QVERIFY(table_cursor.currentTable() != nullptr);
        // The header and two body rows make three; the line of dashes is not a row.
        QCOMPARE(table_cursor.currentTable()->rows(), 3);
        QCOMPARE(view.find(QStringLiteral("block")).charFormat().background().color(), QColor(QStringLiteral("#212121")));
        QCOMPARE(view.find(QStringLiteral("inline")).charFormat().foreground().color(), QColor(QStringLiteral("#FFB74D")));
        QCOMPARE(view.find(QStringLiteral("site")).charFormat().anchorHref(), QStringLiteral("https://example.com/a?b=1"));
        QCOMPARE(view.begin().blockFormat().headingLevel(), 2);  // the first block keeps its own format
        // A remote image is never fetched: it arrives as its alt text, linked.
        QCOMPARE(view.find(QStringLiteral("chart")).charFormat().anchorHref(), QStringLiteral("https://example.com/c.png"));
        QVERIFY(!view.toHtml().contains(QStringLiteral("<img")));
        // A block of code that comes first keeps its block's colour; a list that comes first its list.
        fill_markdown_document(view, QStringLiteral("```py\nfirst()\n```\n"), font);
        QCOMPARE(view.begin().blockFormat().background().color(), QColor(QStringLiteral("#212121")));
        fill_markdown_document(view, QStringLiteral("- one\n- two\n"), font);
        QVERIFY(view.begin().textList() != nullptr);
        // Both items belong to one list, not to two lists of one item each.
        QCOMPARE(view.begin().textList()->count(), 2);
        // Filled again (a block that grew), the old text goes; empty Markdown leaves it empty.
        fill_markdown_document(view, QStringLiteral("**new**"), font);
        QCOMPARE(view.toPlainText(), QStringLiteral("new"));
        QVERIFY(view.find(QStringLiteral("new")).charFormat().fontWeight() == QFont::Bold);
        // A cleared document still has one block, and the list of the previous fill must not stay
        // attached to it.
        QVERIFY(view.begin().textList() == nullptr);
        fill_markdown_document(view, QString(), font);
        QVERIFY(view.isEmpty());
    }

    void themeKnowsThePaletteAndTheIcons() {
        Theme theme;
        QCOMPARE(theme.color(QStringLiteral("GREY_800")), QColor(QStringLiteral("#424242")));
        // Names are matched without regard to case, for colours here and for the icon further
        // down.
        QCOMPARE(theme.color(QStringLiteral("blue_400")), QColor(QStringLiteral("#42A5F5")));
        QCOMPARE(theme.color(QStringLiteral("BLACK12")).alpha(), 31);
        QCOMPARE(theme.withOpacity(QStringLiteral("WHITE"), 0.04).alpha(), 10);
        QCOMPARE(theme.icon(QStringLiteral("CHECK_CIRCLE")), QString(QChar(0xe86c)));
        QCOMPARE(theme.iconFont(), QStringLiteral("Material Icons"));
        // This has to come before the call that warns. It also fails the test if the warning never
        // appears, so the message itself is checked along with the magenta fallback.
        QTest::ignoreMessage(QtWarningMsg, "Theme: unknown palette colour 'GREY_850'");
        QCOMPARE(theme.color(QStringLiteral("GREY_850")), QColor(0xFF, 0x00, 0xFF));
        QTest::ignoreMessage(QtWarningMsg, "Theme: unknown icon 'no_such_icon'");
        QCOMPARE(theme.icon(QStringLiteral("no_such_icon")), QStringLiteral("?"));
    }
};

TOVALIN_GUI_TEST_MAIN(ViewModelsTest)
#include "view_models_qtest.moc"
