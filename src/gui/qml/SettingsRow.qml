import QtQuick
import QtQuick.Layouts

// One row of a settings card: a label at the left, its control at the right, a divider below.
Item {
    id: root
    property string label: ""
    property string description: ""
    property bool divider: true
    default property alias control: slot.data
    Layout.fillWidth: true
    implicitHeight: Math.max(labels.implicitHeight, slot.childrenRect.height) + 20

    ColumnLayout {
        id: labels
        anchors.left: parent.left
        anchors.leftMargin: 12
        anchors.right: slot.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        Text {
            Layout.fillWidth: true
            text: root.label
            color: "#e0e0e0"
            font.pixelSize: 13
            elide: Text.ElideRight
        }
        Text {
            Layout.fillWidth: true
            visible: root.description.length > 0
            text: root.description
            color: "#808080"
            font.pixelSize: 11
            elide: Text.ElideRight
        }
    }
    Item {
        id: slot
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        width: childrenRect.width
        height: childrenRect.height
    }
    Rectangle {
        visible: root.divider
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: "#383838"
    }
}
