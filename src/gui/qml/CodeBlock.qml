import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovalin.Gui

// A code box with its language and a copy button.
Rectangle {
    id: root
    property alias code: view.code
    property alias language: view.language

    implicitWidth: 400
    implicitHeight: column.implicitHeight + 32
    color: Theme.color("GREY_900")
    radius: 8
    border.width: 1
    border.color: Theme.color("GREY_800")

    CodeBlockView {
        id: view
        onCopied: (message) => copiedTip.show(message, 1500)
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 16
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Text {
                textFormat: Text.PlainText
                text: view.languageLabel
                color: Theme.color("GREY_400")
                font.pixelSize: 11
                font.weight: Font.Medium
            }
            Item { Layout.fillWidth: true }
            ToolButton {
                id: copyButton
                implicitWidth: 28
                implicitHeight: 28
                padding: 0
                contentItem: MaterialIcon { name: "content_copy"; size: 16; color: Theme.color("GREY_400") }
                ToolTip.visible: hovered
                ToolTip.text: "Copy code"
                onClicked: view.copy(root.Window.window !== null)
                ToolTip {
                    id: copiedTip
                }
            }
        }
        TextEdit {
            Layout.fillWidth: true
            Layout.topMargin: 8
            text: view.code
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            textFormat: TextEdit.PlainText
            color: Theme.color("GREY_300")
            selectionColor: Theme.color("BLUE_400")
            font.family: Theme.monoFont
            font.pixelSize: 13
        }
    }
}
