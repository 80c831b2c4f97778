import QtQuick
import QtTest
import Tovalin.Gui

// The chat widgets as the user sees them: which text control shows the message, which side the
// bubble takes, and the skill card's tile opening and closing.
Item {
    id: root
    width: 900
    height: 900

    ChatMessage {
        id: markdown
        width: 800
        text: "# Heading\n\n[site](https://example.com)"
        maxWidth: 600
    }
    ChatMessage {
        id: user
        y: 200
        width: 800
        text: "你好"
        isUser: true
        timestamp: new Date(2026, 11, 14, 9, 7)
    }
    ChatMessage {
        id: inline
        y: 320
        width: 800
        text: "Run `ls` now"
    }
    ChatMessage {
        id: longAnswer
        y: 600
        width: 800
        text: {
            let t = "# Long answer\n\n"
            for (let i = 0; i < 240; ++i) t += "- item " + i + " with `code` in it\n"
            return t + "\n```py\nx = 1\n\ny = 2\n```\n"
        }
    }
    SkillExecutionWidget {
        id: skill
        y: 450
        width: 800
    }
    // The same code box in sight and under a hidden parent (a finished answer is made behind the
    // streamed bubble it replaces).
    CodeBlock {
        id: codeInSight
        y: 700
        width: 600
        code: "x = 1\ny = 2"
        language: "python"
    }
    Item {
        id: outOfSight
        visible: false
        CodeBlock {
            id: codeOutOfSight
            width: 600
            code: "x = 1\ny = 2"
            language: "python"
        }
    }

    function findByType(item, typeName) {
        if (String(item).indexOf(typeName) === 0) return item
        for (let i = 0; i < item.children.length; ++i) {
            const found = findByType(item.children[i], typeName)
            if (found) return found
        }
        return null
    }

    function findByName(item, name) {
        if (item.objectName === name) return item
        for (let i = 0; i < item.children.length; ++i) {
            const found = findByName(item.children[i], name)
            if (found) return found
        }
        return null
    }

    TestCase {
        name: "ChatWidgets"
        when: windowShown

        function test_markdownIsOneSelectableMarkdownView() {
            const edit = findByType(markdown, "QQuickTextEdit")
            verify(edit !== null)
            // Markdown reaches the view as rich text, which it lays out once.
            compare(edit.textFormat, TextEdit.RichText)
            verify(edit.readOnly)
            verify(edit.selectByMouse)
            verify(edit.height > 20)
        }

        function test_inlineMarksShareOneRichTextRun() {
            const edit = findByType(inline, "QQuickTextEdit")
            verify(edit !== null)
            compare(edit.textFormat, TextEdit.RichText)
            verify(edit.text.indexOf("ls") >= 0)
            // One run: the line is as tall as one line of text, not three stacked controls.
            verify(edit.lineCount === 1)
        }

        function test_userMessagesSitOnTheRight() {
            const edit = findByType(user, "QQuickTextEdit")
            const pos = edit.mapToItem(root, 0, 0)
            verify(pos.x > 400, "user bubble at " + pos.x)
            const assistantPos = findByType(markdown, "QQuickTextEdit").mapToItem(root, 0, 0)
            verify(assistantPos.x < 200, "assistant bubble at " + assistantPos.x)
        }

        function findAllByType(item, typeName, out) {
            if (String(item).indexOf(typeName) === 0) out.push(item)
            for (let i = 0; i < item.children.length; ++i) findAllByType(item.children[i], typeName, out)
            return out
        }

        function test_longMarkdownShowsAsOneFlowOfBlocks() {
            tryVerify(() => longAnswer.ready, 5000)
            verify(longAnswer.visible)
            verify(longAnswer.implicitHeight > 1000)
            // The Markdown blocks (the code box's plain text view aside).
            const edits = findAllByType(longAnswer, "QQuickTextEdit", []).filter(e => e.textFormat !== TextEdit.PlainText)
            verify(edits.length > 4, "blocks: " + edits.length)
            for (let i = 0; i < edits.length; ++i) {
                compare(edits[i].textFormat, TextEdit.RichText)
                verify(edits[i].length > 0)
            }
            // No gap between the pieces of the long list, cut for its length: they read as one list. The
            // heading keeps a little space under it. The column places its blocks in a polish pass after
            // they are ready, so the positions are awaited.
            const gaps = () => {
                const sorted = edits.slice().sort((a, b) => a.mapToItem(root, 0, 0).y - b.mapToItem(root, 0, 0).y)
                const found = []
                for (let i = 1; i < sorted.length; ++i) {
                    const top = Math.round(sorted[i].mapToItem(root, 0, 0).y)
                    const bottom = Math.round(sorted[i - 1].mapToItem(root, 0, sorted[i - 1].height).y)
                    if (top - bottom !== (i === 1 ? 4 : 0)) found.push(i + ": " + bottom + " -> " + top)
                }
                return found
            }
            tryVerify(() => gaps().length === 0, 5000, "gaps between blocks: " + gaps().join(", "))
            // The fenced block is a code box below them, and keeps its blank line: it was never cut.
            const code = findAllByType(longAnswer, "QQuickTextEdit", []).filter(e => e.textFormat === TextEdit.PlainText)
            compare(code.length, 1)
            compare(code[0].text, "x = 1\n\ny = 2")
        }

        function test_aCodeBoxMadeOutOfSightHasItsHeight() {
            verify(codeInSight.height > 36 + 2 * 16)
            compare(codeOutOfSight.height, codeInSight.height)
            outOfSight.visible = true
            compare(codeOutOfSight.height, codeInSight.height)
        }

        function test_copyingCodeShowsItsTip() {
            // The tip is made on the first copy, and shows at each.
            compare(codeInSight.copiedTip, null)
            const button = findByName(codeInSight, "copyButton")
            verify(button !== null)
            mouseClick(button)
            verify(codeInSight.copiedTip !== null)
            tryCompare(codeInSight.copiedTip, "visible", true)
            compare(codeInSight.copiedTip.text, "Code copied to clipboard!")
        }

        function test_skillTileOpensAndCloses() {
            skill.view.skillName = "pdf"
            skill.view.addStep(1, "read_file", "success", "strong", "ok")
            verify(skill.view.expanded)
            skill.view.expanded = false
            skill.view.addStep(2, "bash", "success", "", "")
            verify(skill.view.expanded, "a step opens the tile while the run is running")
            skill.view.setFinalResult({"ok": false, "error": "boom"})
            compare(skill.view.statusText, "Execution failed")
            compare(skill.view.errorText, "boom")
            skill.view.expanded = false
            skill.view.addStep(3, "late", "success", "", "")
            verify(!skill.view.expanded)
        }
    }
}
