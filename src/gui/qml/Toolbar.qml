import QtQuick
import QtQuick.Layouts
import Tovalin.Gui

// The title bar of the chat column.
Rectangle {
    id: root
    implicitWidth: 800
    implicitHeight: 52
    color: Theme.color("GREY_900")

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 8
        MaterialIcon { name: "CHAT_BUBBLE"; size: 18; color: Theme.color("BLUE_400") }
        Text {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            text: App.feedback.toolbarTitle
            color: Theme.color("WHITE")
            font.pixelSize: 14
            font.weight: Font.DemiBold
            elide: Text.ElideRight
        }
    }
    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Theme.color("GREY_800")
    }
}
