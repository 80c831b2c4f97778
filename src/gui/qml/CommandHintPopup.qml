import QtQuick
import QtQuick.Controls
import Tovalin.Gui

// The commands that start with what the user typed; the key rules move the highlight.
Rectangle {
    id: root
    property CommandHints hints: null
    visible: hints !== null && hints.visible
    color: Theme.color("GREY_900")
    radius: 8
    border.width: 1; border.color: Theme.color("GREY_800")
    implicitHeight: Math.min(list.contentHeight, 32 * 6) + 8

    ListView {
        id: list
        anchors.fill: parent; anchors.margins: 4
        clip: true
        model: root.hints ? root.hints.items : []
        readonly property int target: root.hints ? root.hints.scrollOffset : 0
        contentY: Math.max(Math.min(target, contentHeight - height), 0)
        Behavior on contentY { NumberAnimation { duration: 150 } }
        delegate: Rectangle {
            objectName: "commandHint"
            required property var modelData
            required property int index
            readonly property bool highlighted: root.hints !== null && index === root.hints.selectedIndex
            width: ListView.view.width
            height: 32
            radius: 4
            color: highlighted ? Theme.color("GREY_800") : "transparent"
            Rectangle { visible: parent.highlighted; width: 3; height: parent.height; color: Theme.color("BLUE_400") }
            Row {
                anchors.verticalCenter: parent.verticalCenter
                leftPadding: 12
                Text { textFormat: Text.PlainText; text: modelData.command; font.pixelSize: 13; font.weight: Font.DemiBold; color: Theme.color("BLUE_400") }
                Text { textFormat: Text.PlainText; text: " — " + modelData.description; font.pixelSize: 12; color: Theme.color("GREY_500") }
            }
            MouseArea { anchors.fill: parent; onClicked: root.hints.choose(modelData.command) }
        }
    }
}
