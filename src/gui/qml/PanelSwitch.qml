import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tovalin.Gui

// A switch whose track and knob are plain rectangles: the style's knob is painted through an
// elevation layer that the software scene graph leaves out, which left the switch without a knob.
Switch {
    id: control
    indicator: Item {
        implicitWidth: 38
        implicitHeight: 32
        x: control.text ? (control.mirrored ? control.width - width - control.rightPadding : control.leftPadding)
                        : control.leftPadding + (control.availableWidth - width) / 2
        y: control.topPadding + (control.availableHeight - height) / 2
        opacity: control.enabled ? 1 : 0.5

        Rectangle {
            width: parent.width
            height: 14
            radius: 7
            y: (parent.height - height) / 2
            color: control.checked ? Theme.color("BLUE_700") : Theme.color("GREY_600")
        }
        Rectangle {
            width: 20
            height: 20
            radius: 10
            y: (parent.height - height) / 2
            x: Math.max(0, Math.min(parent.width - width, control.visualPosition * parent.width - width / 2))
            color: control.checked ? Theme.color("BLUE_300") : Theme.color("GREY_300")
            border.width: 1
            border.color: Theme.color("GREY_900")
            Behavior on x {
                enabled: !control.pressed
                SmoothedAnimation { duration: 300 }
            }
        }
    }
}
