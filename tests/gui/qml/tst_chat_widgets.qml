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
    SkillExecutionWidget {
        id: skill
        y: 450
        width: 800
    }

    function findByType(item, typeName) {
        if (String(item).indexOf(typeName) === 0) return item
        for (let i = 0; i < item.children.length; ++i) {
            const found = findByType(item.children[i], typeName)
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
            compare(edit.textFormat, TextEdit.MarkdownText)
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

        function test_skillTileOpensAndCloses() {
            skill.view.skillName = "pdf"
            skill.view.addStep(1, "read_file", "success", "strong", "ok")
            verify(skill.view.expanded)
            skill.view.expanded = false
            skill.view.addStep(2, "bash", "success", "", "")
            verify(skill.view.expanded, "a step opens the tile while the run is running")
            skill.view.setFinalResult({"ok": false, "error": "boom"})
            compare(skill.view.statusText, "执行失败")
            compare(skill.view.errorText, "boom")
            skill.view.expanded = false
            skill.view.addStep(3, "late", "success", "", "")
            verify(!skill.view.expanded)
        }
    }
}
