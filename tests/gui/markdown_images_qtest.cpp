// A Markdown view of model text fetches nothing by itself: an image that points at a local server
// (which counts what it is asked for) is shown as a link and never requested, while the same text in
// a bare Markdown view is; the link opens only on a click. A streamed view lays out the pieces of one
// turn once.
#include <algorithm>
#include <memory>

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickTextDocument>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTextDocument>
#include <QtTest/QtTest>

#include "gui/widgets/chat_message_view.h"
#include "gui/widgets/markdown_styler.h"
#include "support/fake_http_server.h"
#include "support/gui_test_main.h"
#include "support/qml_probe.h"

using tovalin::test::FakeHttpServer;
using tovalin::test::ScriptedReply;

class MarkdownImagesTest : public QObject {
    Q_OBJECT

    // A streamed Markdown view 400 px wide showing `markdown` (a QML string literal's text).
    static std::unique_ptr<QObject> markdown_block(QQmlEngine& engine, const char* markdown, QString* error) {
        const QByteArray qml = QByteArrayLiteral("import QtQuick\nimport Tovalin.Gui\nMarkdownBlock { width: 400; markdown: \"") +
                               markdown + QByteArrayLiteral("\" }\n");
        return make_qml_probe(engine, qml, "markdown_block_probe", error);
    }

private Q_SLOTS:
    void aRemoteImageIsNeverFetchedAndItsLinkOpensOnClick() {
        FakeHttpServer server;
        server.fallback([](const tovalin::test::RecordedRequest&) { return ScriptedReply::text("", 404); });
        const QString leak = QString::fromStdString(server.url("/leak?secret=abc"));
        const QString control = QString::fromStdString(server.url("/control.png"));

        QQmlEngine engine;
        QString error;
        std::unique_ptr<QObject> root = make_qml_probe(engine, QStringLiteral(R"QML(
import QtQuick
import Tovalin.Gui
Window {
    width: 480; height: 320; visible: true
    property alias shown: shown
    Column {
        MarkdownBlock { id: shown; width: 460; markdown: "![secret chart](%1)\n\nsome text" }
        // The same kind of view without the filter: the fault this guards against.
        TextEdit { width: 460; textFormat: TextEdit.MarkdownText; text: "![control](%2)" }
    }
})QML").arg(leak, control).toUtf8(), "markdown_images_probe", &error);
        QVERIFY2(root, qPrintable(error));
        auto* window = qobject_cast<QQuickWindow*>(root.get());
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));

        // Both views were laid out and drawn: the bare one asked for its image, the filtered one not.
        QVERIFY(server.wait_for_requests(1, "/control.png"));
        window->grabWindow();
        QCoreApplication::processEvents();
        QCOMPARE(server.requests().size(), std::size_t(1));
        for (const auto& r : server.requests()) QCOMPARE(QString::fromStdString(r.path), QStringLiteral("/control.png"));

        // The image is its alt text, linked; a click on it hands the address to the link opener.
        auto* shown = root->property("shown").value<QQuickItem*>();
        QVERIFY(shown);
        const QString plain = shown_plain_text(shown);
        QVERIFY2(plain.startsWith(QStringLiteral("secret chart")), qPrintable(plain));
        QVERIFY(shown->property("text").toString().contains(QStringLiteral("href=\"%1\"").arg(leak)));
        QStringList opened;
        tovalin::gui::ChatMessageView::set_link_opener([&opened](const QUrl& url) {
            opened << url.toString();
            return true;
        });
        QRectF first;
        QMetaObject::invokeMethod(shown, "positionToRectangle", Q_RETURN_ARG(QRectF, first), Q_ARG(int, 2));
        const QPoint at = shown->mapToScene(first.center()).toPoint();
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, at);
        QTRY_COMPARE(opened, QStringList{leak});
        QCOMPARE(server.requests().size(), std::size_t(1));  // opening is the browser's job, not ours
    }

    // A shown block whose text grows draws its new text: the paragraph between two code boxes once
    // stayed drawn as the piece it was when the stream had cut it ("The C" of "The C++ version:").
    void aShownBlockDrawsItsNewText() {
        QQmlEngine engine;
        QString error;
        std::unique_ptr<QObject> root = make_qml_probe(engine, R"QML(
import QtQuick
import Tovalin.Gui
Window {
    width: 480; height: 120; visible: true; color: "black"
    property alias shown: shown
    MarkdownBlock { id: shown; width: 460; markdown: "\nThe C" }
})QML", "markdown_grow_probe", &error);
        QVERIFY2(root, qPrintable(error));
        auto* window = qobject_cast<QQuickWindow*>(root.get());
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        auto* shown = root->property("shown").value<QQuickItem*>();
        // The right edge of what is drawn.
        const auto drawn_right = [&]() {
            const QImage image = window->grabWindow();
            int right = -1;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (qGray(image.pixel(x, y)) > 128) right = std::max(right, x);
            return right;
        };
        const int before = drawn_right();
        QVERIFY(before > 0);
        shown->setProperty("markdown", QStringLiteral("\nThe C++ version:\n\n"));
        QTRY_COMPARE(shown->property("length").toInt(), 16);
        QTRY_VERIFY2(drawn_right() > before + 40, qPrintable(QStringLiteral("drawn to %1 px, as before (%2 px)").arg(drawn_right()).arg(before)));
    }

    void aStreamedBlockTakesThePiecesOfOneTurnAtOnce() {
        // The first text is shown at once; the pieces that arrive within one turn of the event loop
        // are laid out once, after it; a block gone before then takes nothing.
        QQmlEngine engine;
        QString error;
        std::unique_ptr<QObject> block = markdown_block(engine, "**first**", &error);
        QVERIFY2(block, qPrintable(error));
        auto* styler = block->findChild<tovalin::gui::MarkdownStyler*>();
        QVERIFY(styler);
        const auto shown = [&]() { return shown_plain_text(block.get()); };
        QCOMPARE(shown(), QStringLiteral("first"));
        const qreal one_line = block->property("implicitHeight").toReal();
        QVERIFY(one_line > 0);
        QSignalSpy filled(styler, &tovalin::gui::MarkdownStyler::filled);
        for (const char* text : {"**a**", "**ab**", "**abc**\n\nsecond paragraph"})
            block->setProperty("markdown", QString::fromLatin1(text));
        QCOMPARE(shown(), QStringLiteral("first"));
        QTRY_COMPARE(shown(), QStringLiteral("abc") + QChar(QChar::ParagraphSeparator) + QStringLiteral("second paragraph"));
        QCOMPARE(filled.count(), 1);
        QVERIFY(block->property("implicitHeight").toReal() > one_line);  // the view took its new size
        QCoreApplication::processEvents();
        QCOMPARE(filled.count(), 1);

        block->setProperty("markdown", QStringLiteral("gone"));
        block.reset();
        QCoreApplication::processEvents();  // the queued take went with it
    }

    void aGrowingCodeBoxTakesOnlyTheAddedCode() {
        // A code piece grows at every piece of a streamed answer: the lines it shows keep their
        // layout, and only the code added is laid out. Other code is shown anew.
        QQmlEngine engine;
        QString error;
        std::unique_ptr<QObject> box = make_qml_probe(engine, R"QML(
import QtQuick
import Tovalin.Gui
CodeBlock { width: 500; code: "first = 1" }
)QML", "growing_code_probe", &error);
        QVERIFY2(box, qPrintable(error));
        auto* edit = box->property("codeText").value<QQuickItem*>();
        QVERIFY(edit);
        QTextDocument* document = edit->property("textDocument").value<QQuickTextDocument*>()->textDocument();
        int from = -1;
        int removed = -1;
        QObject::connect(document, &QTextDocument::contentsChange, document, [&](int at, int gone, int) {
            if (from >= 0) return;
            from = at;
            removed = gone;
        });
        struct Step {
            const char* code;
            int from;  // where the first edit of the view's document starts
        };
        const Step steps[] = {
            {"first = 1\nsecond = 2", 9},
            {"first = 1\nsecond = 2\n", 20},
            {"other()", 0},
            {"oth", 0},
        };
        for (const Step& step : steps) {
            from = removed = -1;
            box->setProperty("code", QString::fromUtf8(step.code));
            QCOMPARE(edit->property("text").toString(), QString::fromUtf8(step.code));
            QCOMPARE(from, step.from);
            if (step.from > 0) QCOMPARE(removed, 0);
        }
    }

    void aBlockGoneWhileItsTextIsReadTakesNothing() {
        // A later text is read on a worker thread: the view may go before it is read, and the
        // document read then goes without it (in the view's thread, where it belongs).
        QQmlEngine engine;
        QString error;
        std::unique_ptr<QObject> block = markdown_block(engine, "first", &error);
        QVERIFY2(block, qPrintable(error));
        QString table = QStringLiteral("| a | b |\n|---|---|\n");
        for (int row = 0; row < 200; ++row) table += QStringLiteral("| `%1` | **%1** |\n").arg(row);
        block->setProperty("markdown", table);
        QCoreApplication::processEvents();  // the take starts the reading
        block.reset();
        tovalin::gui::wait_for_markdown_reads();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

    void aTextTrimmedAtItsEndIsNotLaidOutAgain() {
        // An answer's final text is its streamed text without the last line ends: the view shows the
        // same document and keeps it. Inside a fenced code block trailing lines are code, and a new
        // word is new text: those are laid out.
        QQmlEngine engine;
        QString error;
        std::unique_ptr<QObject> block = markdown_block(engine, "start", &error);
        QVERIFY2(block, qPrintable(error));
        auto* styler = block->findChild<tovalin::gui::MarkdownStyler*>();
        QVERIFY(styler);
        QSignalSpy filled(styler, &tovalin::gui::MarkdownStyler::filled);
        struct Step {
            const char* markdown;
            bool laid_out;
        };
        const Step steps[] = {
            {"A table:\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n", true},
            {"A table:\n\n| a | b |\n|---|---|\n| 1 | 2 |", false},
            {"A table:\n\n| a | b |\n|---|---|\n| 1 | 2 |\n  \n", false},
            {"A table:\n\n| a | b |\n|---|---|\n| 1 | 2 | 3", true},
            {"```\ncode\n\n\n", true},
            {"```\ncode", true},
            {"```\ncode\n```\n", true},
            {"```\ncode\n```", false},
        };
        for (const Step& step : steps) {
            const int before = filled.count();
            block->setProperty("markdown", QString::fromUtf8(step.markdown));
            if (step.laid_out) {
                QTRY_COMPARE(filled.count(), before + 1);
            } else {
                QCoreApplication::processEvents();
                QCOMPARE(filled.count(), before);
            }
        }
    }

    // Text that comes faster than the frames: a view on a shown window lays it out at most once a
    // frame, and the last text shows. A window that draws no frame (never shown) holds no text back.
    void aStreamedViewTakesItsTextOnceAFrame_data() {
        QTest::addColumn<bool>("shown");
        QTest::newRow("shown window") << true;
        QTest::newRow("window never shown") << false;
    }
    void aStreamedViewTakesItsTextOnceAFrame() {
        QFETCH(bool, shown);
        QQmlEngine engine;
        QString error;
        std::unique_ptr<QObject> root = make_qml_probe(engine, R"QML(
import QtQuick
import Tovalin.Gui
Window {
    width: 480; height: 320
    property alias block: block
    MarkdownBlock { id: block; width: 460; markdown: "start" }
}
)QML", "streamed_view_probe", &error);
        QVERIFY2(root, qPrintable(error));
        auto* window = qobject_cast<QQuickWindow*>(root.get());
        QVERIFY(window);
        auto* block = root->property("block").value<QQuickItem*>();
        auto* styler = block->findChild<tovalin::gui::MarkdownStyler*>();
        QVERIFY(styler);
        if (shown) {
            window->show();
            QVERIFY(QTest::qWaitForWindowExposed(window));
        }
        int frames = 0;
        QObject::connect(window, &QQuickWindow::frameSwapped, window, [&frames]() { ++frames; });
        QSignalSpy filled(styler, &tovalin::gui::MarkdownStyler::filled);
        QString text;
        for (int i = 0; i < 300; ++i) {
            text += QStringLiteral("word%1 ").arg(i);
            block->setProperty("markdown", text);
            QCoreApplication::processEvents();
        }
        QTRY_COMPARE(shown_plain_text(block), text.trimmed());
        if (shown) QVERIFY2(filled.count() <= frames + 1, qPrintable(QStringLiteral("%1 fills, %2 frames").arg(filled.count()).arg(frames)));
        else QCOMPARE(frames, 0);
    }
};

TOVALIN_GUI_TEST_MAIN(MarkdownImagesTest)
#include "markdown_images_qtest.moc"
