import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovalin.Gui

// The input box with the send and stop buttons. Ctrl or Meta plus Enter sends; Enter adds a line.
// Page Up and Page Down scroll the chat from here, Ctrl+Home and Ctrl+End go to its first and last
// message (`scrollChat`: -1 and 1 a page, -2 and 2 the ends).
Rectangle {
    id: root
    implicitWidth: 800
    implicitHeight: box.implicitHeight + 16
    color: Theme.color("GREY_900")
    signal scrollChat(int step)

    Connections {
        target: WindowParts
        function onFocusInput() { field.forceActiveFocus() }
    }
    // Text the window puts into the box (a chosen command, a message given back after a failed send)
    // leaves the cursor after it: what the user types next follows it. A binding would leave the
    // cursor at the start.
    Connections {
        target: App
        function onInputTextChanged() {
            if (field.text === App.inputText) return
            field.text = App.inputText
            field.cursorPosition = field.length
        }
    }
    // The box has the keyboard from the start.
    Component.onCompleted: {
        field.text = App.inputText
        field.cursorPosition = field.length
        field.forceActiveFocus()
    }

    // The matching commands, above the input box while the text starts with "/".
    CommandHintPopup {
        hints: WindowParts.hints
        x: box.x
        width: Math.min(box.width, 480)
        y: -height - 4
        z: 10
    }

    Rectangle {
        id: box
        x: 16
        y: 8
        width: root.width - 32
        implicitHeight: column.implicitHeight + 8
        radius: 8
        color: Theme.color("GREY_800")

        ColumnLayout {
            id: column
            x: 4
            y: 4
            width: box.width - 8
            spacing: 0

            ScrollView {
                Layout.fillWidth: true
                // Three to ten lines.
                Layout.preferredHeight: Math.min(Math.max(field.implicitHeight, field.font.pixelSize * 3 * 1.4 + 16),
                                                 field.font.pixelSize * 10 * 1.4 + 16)
                TextArea {
                    id: field
                    cursorDelegate: TextCursor {}
                    onTextChanged: {
                        if (App.inputText !== text) App.inputText = text
                        WindowParts.inputChanged(text)
                    }
                    placeholderText: Tr.t("input.placeholder")
                    placeholderTextColor: Theme.color("GREY_500")
                    wrapMode: TextEdit.Wrap
                    color: Theme.color("WHITE")
                    selectionColor: Theme.color("BLUE_400")
                    font.pixelSize: 14
                    background: null
                    // Tab leaves the box for the next control (Shift+Tab for the one before): a chat
                    // message takes no tab characters, and the box would otherwise keep the focus.
                    Keys.onTabPressed: (event) => {
                        const next = field.nextItemInFocusChain(true)
                        if (next && next !== field) next.forceActiveFocus(Qt.TabFocusReason)
                        event.accepted = true
                    }
                    Keys.onBacktabPressed: (event) => {
                        const previous = field.nextItemInFocusChain(false)
                        if (previous && previous !== field) previous.forceActiveFocus(Qt.BacktabFocusReason)
                        event.accepted = true
                    }
                    Keys.onPressed: (event) => {
                        const ctrl = (event.modifiers & (Qt.ControlModifier | Qt.MetaModifier)) !== 0
                        if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter) && ctrl) {
                            WindowParts.sendMessage()
                            event.accepted = true
                        } else if (event.key === Qt.Key_PageUp || event.key === Qt.Key_PageDown) {
                            root.scrollChat(event.key === Qt.Key_PageUp ? -1 : 1)
                            event.accepted = true
                        } else if (ctrl && (event.key === Qt.Key_Home || event.key === Qt.Key_End)) {
                            root.scrollChat(event.key === Qt.Key_Home ? -2 : 2)
                            event.accepted = true
                        }
                    }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                Item { Layout.fillWidth: true }
                ToolButton {
                    objectName: "stopButton"
                    visible: App.isProcessing
                    contentItem: MaterialIcon { name: "stop"; size: 22; color: Theme.color("RED_400") }
                    ToolTip.visible: hovered
                    ToolTip.text: Tr.t("input.stop")
                    onClicked: App.stop()
                }
                ToolButton {
                    objectName: "sendButton"
                    visible: !App.isProcessing
                    contentItem: MaterialIcon { name: "send"; size: 22; color: Theme.color("BLUE_400") }
                    ToolTip.visible: hovered
                    ToolTip.text: Tr.t("input.send")
                    onClicked: WindowParts.sendMessage()
                }
            }
        }
    }
}
