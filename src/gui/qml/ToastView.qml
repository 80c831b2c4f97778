import QtQuick
import QtQuick.Layouts
import Tovalin.Gui

// The toast at the bottom centre of the window: one at a time, gone when its own timer fires. It
// stands `clearance` above the window's bottom edge, over the chat rather than the controls under it.
Item {
    id: root
    implicitWidth: 1200
    implicitHeight: 800
    readonly property Toast toast: App.feedback.toast
    property real clearance: 24

    Rectangle {
        objectName: "toast"
        visible: root.toast !== null
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: root.clearance
        width: Math.min(row.implicitWidth + 40, root.width - 40)
        height: row.implicitHeight + 20
        radius: 30
        color: Theme.color("GREY_900")
        border.width: 1
        border.color: root.toast ? Theme.color(root.toast.borderColor) : "transparent"
        RowLayout {
            id: row
            anchors.centerIn: parent
            width: parent.width - 40
            spacing: 12
            MaterialIcon {
                name: root.toast ? root.toast.icon : "INFO_OUTLINED"
                size: 22
                color: root.toast ? Theme.color(root.toast.iconColor) : "transparent"
            }
            Text {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                Layout.maximumWidth: 560
                text: root.toast ? root.toast.message : ""
                color: Theme.color("WHITE")
                font.pixelSize: 14
                font.weight: Font.Medium
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
        }
    }
}
