import QtQuick
import QtQuick.Controls
import Tovalin.Gui

// A small icon button of the sidebar's bottom bar.
ToolButton {
    id: root
    property string iconName: "settings"
    property int iconSize: 18
    property string tip: ""
    property color iconColor: Theme.color("GREY_500")

    implicitWidth: iconSize + 12
    implicitHeight: iconSize + 12
    padding: 6
    opacity: enabled ? 1.0 : 0.4
    background: Rectangle {
        radius: 4
        color: root.hovered && root.enabled ? Theme.withOpacity("WHITE", 0.1) : "transparent"
    }
    contentItem: MaterialIcon { name: root.iconName; size: root.iconSize; color: root.iconColor }
    ToolTip.visible: hovered && tip.length > 0
    ToolTip.text: tip
}
