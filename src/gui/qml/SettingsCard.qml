import QtQuick
import QtQuick.Layouts

// A card of the settings pages under its section heading.
ColumnLayout {
    id: root
    property string heading: ""
    default property alias content: body.data
    spacing: 8

    Text {
        visible: root.heading.length > 0
        text: root.heading
        color: "#a0a0a0"
        font.pixelSize: 13
        font.weight: Font.Medium
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: body.implicitHeight
        color: "#2d2d2d"
        radius: 6
        border.width: 1
        border.color: "#383838"
        ColumnLayout {
            id: body
            width: parent.width
            spacing: 0
        }
    }
}
