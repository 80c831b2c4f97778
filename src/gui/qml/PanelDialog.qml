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
    // The control that has the keyboard as the dialog opens (see InitialFocus).
    property Item initialFocus: null
    InitialFocus { popup: control; target: control.initialFocus }

    // A modal dialog keeps the keyboard's focus: a Tab past its last control comes back to its first,
    // a Shift+Tab before its first goes to its last (the window's focus chain runs on to the items
    // under the dialog).
    property Item focusInside: null
    function holds(item) {
        for (let at = item; at; at = at.parent) if (at === control.contentItem.parent) return true
        return false
    }
    Connections {
        target: control.modal && control.opened ? control.contentItem.Window.window : null
        function onActiveFocusItemChanged() {
            const window = control.contentItem.Window.window
            const item = window ? window.activeFocusItem : null
            if (!item) return
            if (control.holds(item)) {
                control.focusInside = item
                return
            }
            const from = control.focusInside
            if (!from) return
            const forward = from.nextItemInFocusChain(true) === item
            let at = item
            for (let i = 0; i < 1000 && at && !control.holds(at); ++i) at = at.nextItemInFocusChain(forward)
            if (at && control.holds(at)) at.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
            else from.forceActiveFocus()
        }
    }
    onClosed: focusInside = null
}
