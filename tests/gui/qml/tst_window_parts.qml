import QtQuick
import QtTest
import Tovalin.Gui

// The window's parts as QML reaches them: the hint pop-up follows the input, choosing a hint fills
// the input, and the sidebar and drawer views take their models.
Item {
    id: root
    width: 900
    height: 600

    SessionSidebarView { id: sidebarView; width: 260; height: 600; sidebar: WindowParts.sidebar }
    CommandHintPopup { id: popup; x: 280; y: 400; width: 400; hints: WindowParts.hints }
    WorkspaceDrawer { x: 600; width: 300; height: 600; files: WindowParts.files }
    SessionDialog { conversations: WindowParts.conversations }

    SignalSpy { id: focusSpy; target: WindowParts; signalName: "focusInput" }

    TestCase {
        name: "WindowParts"
        when: windowShown

        function test_hintsFollowTheInput() {
            WindowParts.inputChanged("/re")
            compare(WindowParts.hints.items.length, 3)
            verify(popup.visible)
            compare(WindowParts.hints.items[0].command, "/reset")
            focusSpy.clear()
            WindowParts.hints.choose("/reload")
            compare(focusSpy.count, 1)
            verify(!popup.visible)
            WindowParts.inputChanged("/feishu st")
            verify(!popup.visible)
        }

        function test_emptySidebarShowsItsText() {
            compare(WindowParts.sidebar.canLoadMore, false)
            compare(WindowParts.sidebar.headerTitle, Tr.t("sidebar.title"))
        }
    }
}
