import QtQuick
import QtQuick.Controls
import Tovalin.Gui

// A filled blue button with a label or, while busy, a small ring in its place.
AbstractButton {
    id: root
    property string label: ""
    property bool busy: false
    property bool dimmed: false
    property int labelSize: 13
    property int labelWeight: Font.Normal
    property int ringSize: 16
    padding: 0
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus

    background: Rectangle {
        radius: 6
        color: "#3b82f6"
        opacity: !root.enabled ? 0.5 : root.pressed ? 0.7 : (root.hovered || root.visualFocus) ? 0.8 : 1.0
        Rectangle {
            anchors.fill: parent
            radius: 6
            color: Qt.rgba(1, 1, 1, 0.15)
            visible: root.pressed
        }
    }
    contentItem: Item {
        Label {
            anchors.centerIn: parent
            visible: !root.busy
            text: root.label
            color: root.dimmed ? Qt.rgba(1, 1, 1, 0.5) : "white"
            font.pixelSize: root.labelSize
            font.weight: root.labelWeight
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        BusyIndicator {
            anchors.centerIn: parent
            visible: root.busy
            running: root.busy
            width: root.ringSize + 8
            height: root.ringSize + 8
        }
    }
    HoverHandler { cursorShape: root.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor }
}
