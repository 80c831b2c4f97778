import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tovalin.Gui

// A dialog on an opaque panel (see PopupPanel), its title wrapped rather than cut, on the panel's own
// colour (no band of another tone behind it), and its buttons on the same panel.
Dialog {
    id: control
    Material.elevation: 0
    background: PopupPanel { radius: 8 }
    // A modal one dims the window behind it, in the window's dark tone (the style's own veil is light).
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }
    header: Label {
        visible: control.title.length > 0
        textFormat: Text.PlainText
        text: control.title
        wrapMode: Text.Wrap
        font.pixelSize: 18
        color: Theme.color("WHITE")
        padding: 20
        bottomPadding: 0
    }
    footer: DialogButtonBox {
        visible: count > 0
        background: Item {}
    }
}
