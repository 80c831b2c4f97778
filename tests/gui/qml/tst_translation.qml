import QtQuick
import QtTest
import Tovalin.Gui

// Texts bound through Tr follow a language switch without anything else being told.
Item {
    id: root
    width: 400
    height: 200

    Text { id: title; text: Tr.t("sidebar.title") }
    Text { id: count; text: Tr.tp("sidebar.msg_count", 2) }
    Text { id: filled; text: Tr.t("status.using_tool", {"tool_name": "grep"}) }

    TestCase {
        name: "Translation"

        function cleanup() { I18nBridge.setLanguage("en-US", false) }

        function test_bindingsFollowTheLanguage() {
            compare(title.text, "Sessions")
            compare(count.text, "2 messages")
            compare(filled.text, "Using grep...")
            verify(I18nBridge.setLanguage("zh-CN", false))
            compare(title.text, "会话")
            compare(count.text, "2 条消息")
            compare(filled.text, "正在使用 grep...")
        }

        function test_unknownLanguageChangesNothing() {
            const before = I18nBridge.revision
            verify(!I18nBridge.setLanguage("ja-JP", false))
            compare(I18nBridge.revision, before)
            compare(title.text, "Sessions")
        }
    }
}
