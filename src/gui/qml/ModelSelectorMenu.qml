import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovalin.Gui

// The model selector's dropdown: a tap outside closes it; search, add, edit, the profiles and the
// model settings entry. The keyboard reaches them after the model button (`button`): Tab from the
// button comes to the search field, Tab from the last entry goes on to the control after the button;
// the arrows move through the profiles, Enter or Space chooses one, Escape closes the menu (the
// window's key rules), and so does the focus leaving it.
Item {
    id: root
    objectName: "modelSelectorMenu"
    implicitWidth: 1200
    implicitHeight: 800
    visible: App.modelSelector.menuOpen

    readonly property ModelSelector selector: App.modelSelector
    property Item button: null
    // Opened from the keyboard: the list of profiles takes it, at the active one.
    property bool focusOnOpen: false
    readonly property Item firstControl: search

    function holds(item) {
        for (let at = item; at; at = at.parent) if (at === root) return true
        return false
    }
    // The control after the model button in the window's Tab order, the menu's own left out.
    function leaveForward() {
        let next = root.button ? root.button.nextItemInFocusChain(true) : null
        for (let i = 0; i < 200 && next && root.holds(next); ++i) next = next.nextItemInFocusChain(true)
        if (next) next.forceActiveFocus(Qt.TabFocusReason)
    }
    function showActive() {
        for (let i = 0; i < list.count; ++i) {
            const row = list.itemAtIndex(i)
            if (row && row.active) list.currentIndex = i
        }
    }
    function takeKeyboard() {
        if (!visible || !focusOnOpen) return
        showActive()
        list.forceActiveFocus(Qt.TabFocusReason)
    }
    // Closed with the keyboard inside (a profile chosen, Escape): the input takes it, which a hidden
    // item would otherwise keep.
    onVisibleChanged: {
        if (!visible && holds(Window.activeFocusItem)) WindowParts.focusInput()
        Qt.callLater(takeKeyboard)
    }
    // (Made at its first opening, already shown.)
    Component.onCompleted: Qt.callLater(takeKeyboard)

    MouseArea {
        anchors.fill: parent
        onClicked: root.selector.closeMenu()
    }

    Rectangle {
        id: menu
        x: root.selector.menuX
        y: root.selector.menuY
        width: 170
        height: 240
        radius: 4
        color: Theme.color("GREY_900")
        border.width: 1
        border.color: Theme.color("GREY_700")

        MouseArea { anchors.fill: parent }  // taps on the menu stay in it

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 4
            spacing: 2

            RowLayout {
                Layout.fillWidth: true
                spacing: 2
                TextField {
                    id: search
                    cursorDelegate: TextCursor {}
                    Layout.fillWidth: true
                    Layout.preferredHeight: 32
                    text: root.selector.filterText
                    placeholderText: Tr.t("toolbar.search_models")
                    font.pixelSize: 11
                    onTextEdited: root.selector.setFilter(text)
                    Keys.onBacktabPressed: if (root.button) root.button.forceActiveFocus(Qt.BacktabFocusReason)
                    // Down goes to the profiles, Enter chooses the first one found.
                    Keys.onDownPressed: list.forceActiveFocus(Qt.TabFocusReason)
                    onAccepted: if (list.count > 0) root.selector.activate(list.itemAtIndex(0).name)
                }
                ToolButton {
                    implicitWidth: 28
                    enabled: App.settingsAvailable
                    opacity: enabled ? 1 : 0.4
                    onClicked: App._add_model_profile()
                    contentItem: MaterialIcon { name: "ADD"; size: 19; color: Theme.color("GREEN_400") }
                    ToolTip.visible: hovered
                    ToolTip.text: Tr.t("toolbar.add_model")
                }
                ToolButton {
                    implicitWidth: 28
                    contentItem: MaterialIcon {
                        name: root.selector.editMode ? "CHECK" : "EDIT"
                        size: 18
                        color: Theme.color("BLUE_400")
                    }
                    ToolTip.visible: hovered
                    ToolTip.text: root.selector.editMode ? Tr.t("toolbar.finish_editing") : Tr.t("toolbar.edit_model")
                    onClicked: root.selector.toggleEditMode()
                }
            }
            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.color("GREY_700") }
            ListView {
                id: list
                objectName: "modelMenuProfiles"
                Layout.fillWidth: true
                Layout.preferredHeight: 150
                clip: true
                model: root.selector.profiles
                activeFocusOnTab: true
                keyNavigationEnabled: true
                highlightMoveDuration: 0
                onActiveFocusChanged: if (activeFocus && currentIndex < 0) root.showActive()
                function choose() {
                    if (currentItem) root.selector.activate(currentItem.name)
                }
                Keys.onReturnPressed: choose()
                Keys.onEnterPressed: choose()
                Keys.onSpacePressed: choose()
                Keys.onDeletePressed: if (root.selector.editMode && root.selector.canDelete && currentItem) root.selector.requestDelete(currentItem.name)
                delegate: Rectangle {
                    id: entry
                    required property string name
                    required property string model
                    required property bool active
                    required property int index
                    width: list.width
                    implicitHeight: 38
                    // The row the keyboard is on, lighter than the active one.
                    color: list.activeFocus && list.currentIndex === index ? Theme.color("GREY_700")
                           : active ? Theme.color("GREY_800") : "transparent"
                    MouseArea {
                        anchors.fill: parent
                        onClicked: root.selector.activate(entry.name)
                    }
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 12
                        anchors.rightMargin: 6
                        spacing: 6
                        MaterialIcon {
                            name: entry.active ? "CHECK_CIRCLE" : "CIRCLE_OUTLINED"
                            size: 14
                            color: Theme.color(entry.active ? "BLUE_400" : "GREY_500")
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 0
                            Text {
                                textFormat: Text.PlainText
                                Layout.fillWidth: true
                                text: entry.name
                                elide: Text.ElideRight
                                font.pixelSize: 11
                                font.weight: entry.active ? Font.Medium : Font.Normal
                                color: Theme.color(entry.active ? "WHITE" : "GREY_300")
                            }
                            Text {
                                textFormat: Text.PlainText
                                Layout.fillWidth: true
                                text: entry.model
                                elide: Text.ElideRight
                                font.pixelSize: 9
                                color: Theme.color("GREY_500")
                            }
                        }
                        ToolButton {
                            visible: root.selector.editMode && root.selector.canDelete
                            implicitWidth: 24
                            implicitHeight: 24
                            contentItem: MaterialIcon { name: "DELETE_OUTLINE"; size: 16; color: Theme.color("RED_400") }
                            ToolTip.visible: hovered
                            ToolTip.text: Tr.t("toolbar.delete_model_tooltip")
                            onClicked: root.selector.requestDelete(entry.name)
                        }
                    }
                }
                Text {
                    textFormat: Text.PlainText
                    visible: list.count === 0
                    anchors.centerIn: parent
                    text: Tr.t("toolbar.no_matching_models")
                    font.pixelSize: 11
                    color: Theme.color("GREY_500")
                }
            }
            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.color("GREY_700") }
            Rectangle {
                id: settingsEntry
                objectName: "modelMenuSettings"
                Layout.fillWidth: true
                implicitHeight: 24
                radius: 4
                color: settingsArea.containsMouse && App.settingsAvailable ? Theme.withOpacity("WHITE", 0.06) : "transparent"
                opacity: App.settingsAvailable ? 1 : 0.4
                function open() {
                    if (!App.settingsAvailable) return
                    root.selector.closeMenu()
                    App._show_settings_with_category("llm")
                }
                activeFocusOnTab: App.settingsAvailable
                Keys.onSpacePressed: open()
                Keys.onReturnPressed: open()
                Keys.onEnterPressed: open()
                Keys.onTabPressed: root.leaveForward()
                Accessible.role: Accessible.Button
                Accessible.name: Tr.t("toolbar.model_settings")
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 8
                    spacing: 6
                    MaterialIcon { name: "SETTINGS"; size: 14; color: Theme.color("GREY_400") }
                    Text {
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        text: Tr.t("toolbar.model_settings")
                        font.pixelSize: 11
                        color: Theme.color("GREY_300")
                    }
                }
                MouseArea {
                    id: settingsArea
                    anchors.fill: parent
                    hoverEnabled: true
                    enabled: App.settingsAvailable
                    onClicked: settingsEntry.open()
                }
            }
        }
    }
}
