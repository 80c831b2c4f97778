import QtQuick
import QtQuick.Controls.Material
import Tovalin.Gui

// The cursor of an editable text field (its cursorDelegate): a bar that blinks at the platform's rate
// while the field has the keyboard, shown at once whenever the cursor moves. It blinks on this timer
// alone (see Theme.cursorBlinkInterval), so a waiting field costs one frame per blink.
Rectangle {
    id: cursor
    readonly property Item field: parent
    width: 2
    color: field !== null ? field.Material.accentColor : "transparent"
    visible: field !== null && field.activeFocus && !field.readOnly && field.selectionStart === field.selectionEnd

    Connections {
        // Only a text field moves a cursor (the file is also loaded on its own, with no field).
        target: cursor.field !== null && cursor.field.cursorPositionChanged !== undefined ? cursor.field : null
        function onCursorPositionChanged() {
            cursor.opacity = 1
            blink.restart()
        }
    }
    Timer {
        id: blink
        running: cursor.visible && interval > 0
        repeat: true
        interval: Theme.cursorBlinkInterval
        onTriggered: cursor.opacity = cursor.opacity > 0 ? 0 : 1
        onRunningChanged: cursor.opacity = 1
    }
}
