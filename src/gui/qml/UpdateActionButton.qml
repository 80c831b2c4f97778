import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tovalin.Gui

// The raised blue button of the update dialogs: an icon and a label.
Button {
    id: button
    property string iconName: "download"
    property string label: ""
    highlighted: true
    Material.accent: Theme.color("BLUE_400")
    text: label
    contentItem: Row {
        spacing: 6
        MaterialIcon {
            anchors.verticalCenter: parent.verticalCenter
            name: button.iconName
            size: 16
            color: "white"
        }
        Label {
            anchors.verticalCenter: parent.verticalCenter
            text: button.label
            color: "white"
            font.pixelSize: 13
        }
    }
}
