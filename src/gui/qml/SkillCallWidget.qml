import QtQuick
import QtQuick.Layouts
import Tovalin.Gui

// One tool call of a reply: running, finished or failed.
Item {
    id: root
    property alias skillName: view.skillName
    property alias status: view.status
    property alias result: view.result
    // The call's arguments, when the renderer shows them ("" hides the line).
    property string paramsText: ""

    implicitWidth: 480
    implicitHeight: card.implicitHeight + 8

    SkillCallView { id: view }

    Rectangle {
        id: card
        x: 48
        y: 4
        width: root.width - 48
        implicitHeight: column.implicitHeight + 16
        color: Theme.color("GREY_800")
        radius: 6

        Rectangle {
            width: 3
            height: parent.height
            radius: 1
            color: Theme.color(view.color)
        }

        ColumnLayout {
            id: column
            x: 12 + 3
            y: 8
            width: card.width - 24 - 3
            spacing: 0

            RowLayout {
                spacing: 8
                MaterialIcon { name: view.icon; size: 18; color: Theme.color(view.color) }
                Text {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: view.title
                    color: Theme.color(view.titleColor)
                    font.pixelSize: 13
                    font.weight: Font.Medium
                    elide: Text.ElideRight
                }
            }
            Rectangle {
                visible: view.resultText.length > 0
                Layout.fillWidth: true
                Layout.topMargin: 8
                implicitHeight: resultLabel.implicitHeight + 16
                color: Theme.color("GREY_900")
                radius: 4
                TextEdit {
                    id: resultLabel
                    x: 8
                    y: 8
                    width: parent.width - 16
                    text: view.resultText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    textFormat: TextEdit.PlainText
                    color: Theme.color("GREY_400")
                    font.family: Theme.monoFont
                    font.pixelSize: 11
                }
            }
            Text {
                textFormat: Text.PlainText
                visible: view.errorText.length > 0
                Layout.fillWidth: true
                Layout.topMargin: 4
                text: view.errorText
                wrapMode: Text.Wrap
                color: Theme.color("RED_400")
                font.pixelSize: 11
            }
            Text {
                textFormat: Text.PlainText
                visible: root.paramsText.length > 0
                Layout.fillWidth: true
                Layout.topMargin: 4
                text: root.paramsText
                wrapMode: Text.Wrap
                color: Theme.color("GREY_400")
                font.family: Theme.monoFont
                font.pixelSize: 10
            }
        }
    }
}
