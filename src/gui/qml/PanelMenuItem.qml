import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovalin.Gui

// One entry of a PanelMenu: a Material icon and its text; `danger` draws both in red.
MenuItem {
    id: control
    property string iconName: ""
    property bool danger: false
    implicitHeight: 36
    // No sub-menus and no check marks: the style's images for them are never made.
    arrow: null
    indicator: null
    contentItem: RowLayout {
        spacing: 10
        MaterialIcon {
            visible: control.iconName.length > 0
            name: control.iconName
            size: 18
            color: control.danger ? Theme.color("RED_300") : Theme.color("GREY_300")
        }
        Label {
            Layout.fillWidth: true
            textFormat: Text.PlainText
            text: control.text
            elide: Text.ElideRight
            color: control.danger ? Theme.color("RED_300") : Theme.color("WHITE")
            verticalAlignment: Text.AlignVCenter
        }
    }
    background: Rectangle {
        implicitWidth: 160
        radius: 4
        color: control.highlighted ? Theme.color("GREY_700") : "transparent"
    }
}
