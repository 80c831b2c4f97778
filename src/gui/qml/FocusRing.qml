import QtQuick
import Tovalin.Gui

// The keyboard's focus, drawn: a ring inside the control that has it, when it came there by the
// keyboard (a control reached with Tab; the message box clicked or focused by the window shows none).
// It lies inside the focused item, so it moves, scrolls and clips with it, above dialogs as well.
Rectangle {
    id: ring
    objectName: "focusRing"
    // An item of the window whose focus is drawn (the ring itself moves from item to item).
    property Item host: null
    readonly property Item target: host ? host.Window.activeFocusItem : null
    // A control says how its focus came (a text field its reason); an item that is no control takes
    // the focus from the keyboard alone.
    readonly property bool shown: target !== null && target.activeFocusOnTab && target.visible &&
                                  (target.visualFocus !== undefined ? target.visualFocus
                                   : target.focusReason !== undefined ? (target.focusReason === Qt.TabFocusReason ||
                                                                         target.focusReason === Qt.BacktabFocusReason)
                                   : true)
    parent: shown ? target : null
    visible: shown
    anchors.fill: parent
    z: 10000
    color: "transparent"
    radius: 4
    border.width: 2
    // A control drawn in the ring's own blue names a colour that shows on it.
    border.color: target !== null && target.focusRingColor !== undefined ? target.focusRingColor : Theme.color("BLUE_400")
}
