import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tovalin.Gui

// A combo box whose field and list are drawn as plain rectangles, so that both show under every
// scene graph back end (see PopupPanel).
ComboBox {
    id: control
    background: Rectangle {
        implicitWidth: 120
        implicitHeight: 40
        radius: 4
        color: Theme.color("GREY_800")
        border.width: 1
        border.color: control.activeFocus ? Theme.color("BLUE_400") : Theme.color("GREY_700")
    }
    popup.background: PopupPanel {}
    // The arrow is a glyph of the icon font: the style's arrow image left its texture behind when the
    // dialog holding the box was closed and made again.
    indicator: MaterialIcon {
        x: control.width - width - 8
        y: (control.height - height) / 2
        name: "ARROW_DROP_DOWN"
        size: 20
        color: Theme.color("GREY_400")
    }
}
