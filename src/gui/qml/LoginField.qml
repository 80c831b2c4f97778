import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovalin.Gui

// A labelled text field of the sign-in dialog.
ColumnLayout {
    id: root
    property string label: ""
    property alias hint: field.placeholderText
    property alias text: field.text
    property alias field: field
    signal edited(string text)
    signal accepted()
    spacing: 4

    Label {
        text: root.label
        color: "#a0a0a0"
        font.pixelSize: 12
    }
    TextField {
        id: field
        cursorDelegate: TextCursor {}
        Layout.fillWidth: true
        implicitHeight: 48
        leftPadding: 14
        rightPadding: 14
        topPadding: 12
        bottomPadding: 12
        color: "#e0e0e0"
        font.pixelSize: 13
        placeholderTextColor: "#808080"
        selectByMouse: true
        background: Rectangle {
            radius: 6
            color: "#2d2d2d"
            border.width: 1
            border.color: field.activeFocus ? "#3b82f6" : "#404040"
        }
        onTextEdited: root.edited(text)
        onAccepted: root.accepted()
    }
}
