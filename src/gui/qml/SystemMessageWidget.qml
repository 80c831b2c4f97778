import QtQuick
import Tovalin.Gui

// A coloured one-line notice inside a reply.
Item {
    id: root
    property alias message: view.message
    property alias kind: view.kind

    implicitWidth: label.implicitWidth + 24
    implicitHeight: box.height + 16

    SystemMessageView { id: view }

    Rectangle {
        id: box
        anchors.centerIn: parent
        width: label.width + 24
        height: label.implicitHeight + 12
        radius: 4
        color: Theme.color(view.backgroundColor)
        Text {
            textFormat: Text.PlainText
            id: label
            anchors.centerIn: parent
            width: Math.min(implicitWidth, Math.max(root.width - 24, 0))
            horizontalAlignment: Text.AlignHCenter
            text: view.message
            wrapMode: Text.Wrap
            color: Theme.color(view.textColor)
            font.pixelSize: 12
            font.weight: Font.Medium
        }
    }
}
