import QtQuick
import QtQuick.Controls.Material
import Tovalin.Gui

// The cursor of an editable text field (its cursorDelegate): a bar that blinks at the platform's rate
// while the field has the keyboard, shown at once whenever the cursor moves. It blinks on this timer
// alone (see Theme.cursorBlinkInterval), so a waiting field costs one frame per blink; after `blinkFor`
// ms without typing it stays shown and stops, as desktop toolkits do, and an idle window draws nothing.
Rectangle {
    id: cursor
    readonly property Item field: parent
    property int blinkFor: 10000
    // Blinks since the cursor last moved or came back.
    property int blinks: 0
    width: 2
    color: field !== null ? field.Material.accentColor : "transparent"
    visible: field !== null && field.activeFocus && !field.readOnly && field.selectionStart === field.selectionEnd
    onVisibleChanged: blinks = 0

    Connections {
        // Only a text field moves a cursor (the file is also loaded on its own, with no field).
        target: cursor.field !== null && cursor.field.cursorPositionChanged !== undefined ? cursor.field : null
        function onCursorPositionChanged() {
            cursor.opacity = 1
            cursor.blinks = 0
            blink.restart()
        }
    }
    Timer {
        id: blink
        objectName: "cursorBlink"
        running: cursor.visible && interval > 0 && cursor.blinks * interval < cursor.blinkFor
        repeat: true
        interval: Theme.cursorBlinkInterval
        onTriggered: {
            cursor.opacity = cursor.opacity > 0 ? 0 : 1
            cursor.blinks += 1
        }
        onRunningChanged: cursor.opacity = 1
    }
}
