import QtQuick
import QtQuick.Controls

// A text field of the settings pages; a masked one has a reveal button. `committed` fires on Enter
// and when the field loses the focus.
TextField {
    id: field
    cursorDelegate: TextCursor {}
    property bool masked: false
    property bool revealed: false
    signal committed(string text)
    implicitWidth: 250
    implicitHeight: 38
    leftPadding: 10
    rightPadding: masked ? 36 : 10
    topPadding: 4
    bottomPadding: 4
    font.pixelSize: 13
    color: "#e0e0e0"
    placeholderTextColor: "#808080"
    echoMode: masked && !revealed ? TextInput.Password : TextInput.Normal
    selectByMouse: true
    background: Rectangle {
        radius: 4
        color: "#252526"
        border.width: 1
        border.color: field.activeFocus ? "#3b82f6" : "#404040"
    }
    onAccepted: committed(text)
    onActiveFocusChanged: if (!activeFocus) committed(text)

    ToolButton {
        visible: field.masked
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        implicitWidth: 32
        implicitHeight: 32
        padding: 4
        focusPolicy: Qt.NoFocus
        contentItem: MaterialIcon { name: field.revealed ? "visibility_off" : "visibility"; size: 16; color: "#a0a0a0" }
        onClicked: field.revealed = !field.revealed
    }
}
