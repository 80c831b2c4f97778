import QtQuick
import QtQuick.Templates as T

// The control that has the keyboard each time `popup` opens, with its focus ring drawn: a dialog's
// first field, or Cancel where the other answer cannot be undone (so that Enter cancels). Whatever
// held the keyboard inside the popup before (a field since hidden) does not keep it.
QtObject {
    id: root
    property T.Popup popup: null
    property Item target: null

    function give() {
        if (popup !== null && popup.visible && target !== null && target.visible && target.enabled)
            target.forceActiveFocus(Qt.TabFocusReason)
    }

    // A control of the popup has the keyboard (the user may have moved on with Tab while it opened).
    function controlHasKeyboard() {
        const window = popup !== null && popup.contentItem !== null ? popup.contentItem.Window.window : null
        const item = window ? window.activeFocusItem : null
        for (let at = item; at; at = at.parent) if (at === popup.contentItem.parent) return item !== at
        return false
    }

    // Again, unless the user has moved on to another of its controls meanwhile.
    function confirm() {
        const window = target !== null ? target.Window.window : null
        if ((window && window.activeFocusItem === target) || !controlHasKeyboard()) give()
    }

    // At once, so that no key reaches what held the keyboard before; again once the popup has taken
    // the focus itself (it hands it on as a popup's, which draws no ring), and once it has opened.
    property Connections opening: Connections {
        target: root.popup
        function onAboutToShow() {
            if (root.target !== null) root.target.forceActiveFocus(Qt.TabFocusReason)
            Qt.callLater(root.confirm)
        }
        function onOpened() { root.confirm() }
    }
}
