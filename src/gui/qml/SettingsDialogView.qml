import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tovalin.Gui

// The settings dialog: the category list, a divider and the chosen category's page, with the close
// button at the top right, over the dimmed window while its view-model is open.
Popup {
    id: popup
    property SettingsPanel panel: null
    parent: Overlay.overlay
    anchors.centerIn: parent
    // The size follows the view-model while there is one; when the view-model goes away (the window
    // makes a new one for each opening) the closed dialog keeps its size, so that its layouts do not
    // run again over the pages being torn down.
    width: 800
    height: 500
    Binding on width {
        when: popup.panel !== null
        value: popup.panel ? popup.panel.dialogWidth : 800
        restoreMode: Binding.RestoreNone
    }
    Binding on height {
        when: popup.panel !== null
        value: popup.panel ? popup.panel.dialogHeight : 500
        restoreMode: Binding.RestoreNone
    }
    modal: true
    visible: panel !== null && panel.open
    closePolicy: Popup.CloseOnEscape
    // Escape reaches a popup only while it holds the focus.
    focus: true
    padding: 0
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }
    background: Rectangle { color: "transparent" }
    onClosed: {
        keyboardKey = ""
        if (panel && panel.open) panel._on_dialog_dismiss()
    }
    // It opens with the keyboard on the category shown, its ring drawn: Up and Down go through the
    // categories at once, Tab into the page.
    function focusCategory() {
        const items = panel ? panel.categories : []
        for (let i = 0; i < items.length; ++i) {
            if (!items[i].current) continue
            const row = categoryList.itemAtIndex(i)
            if (row && popup.visible) row.forceActiveFocus(Qt.TabFocusReason)
            return
        }
    }
    onAboutToShow: Qt.callLater(focusCategory)
    // Unless the user has moved on with Tab while it opened.
    onOpened: {
        const item = contentItem.Window.window ? contentItem.Window.window.activeFocusItem : null
        let inside = false
        for (let at = item; at && !inside; at = at.parent) inside = at === contentItem
        if (!inside) focusCategory()
    }

    // A save makes the page's rows again: the keyboard goes back to the row it was on (by its key),
    // instead of staying on no control.
    property string keyboardKey: ""
    // A field is saved as it is left, once the keyboard has reached the next control (which the rows
    // made again then give back the keyboard to).
    function saveLater(kind, key, value) {
        const target = panel
        Qt.callLater(() => {
            if (!target) return
            if (kind === "entry") target.saveEntry(key, value)
            else target.saveProfileField(key, value)
        })
    }
    function rowMade(control, key) {
        if (key !== keyboardKey || !control.visible) return
        Qt.callLater(() => {
            const window = control.Window.window
            const at = window ? window.activeFocusItem : null
            if (control.visible && (!at || !at.activeFocusOnTab)) control.forceActiveFocus(Qt.TabFocusReason)
        })
    }

    // A control of a page reached with Tab is scrolled into view (the pages scroll; Tab does not move
    // them by itself).
    Connections {
        target: popup.visible ? popup.contentItem.Window.window : null
        function onActiveFocusItemChanged() {
            const item = popup.contentItem.Window.window ? popup.contentItem.Window.window.activeFocusItem : null
            let inside = false
            let flick = null
            for (let at = item ? item.parent : null; at; at = at.parent) {
                if (!flick && at.contentY !== undefined && at.contentHeight !== undefined && at.flickableDirection !== undefined) flick = at
                if (at === popup.contentItem) inside = true
            }
            if (!inside || !flick || flick.contentHeight <= flick.height || item.height > flick.height) return
            // Only where the keyboard brought it: a click keeps the page where the user has it.
            if (item.focusReason !== undefined && item.focusReason !== Qt.TabFocusReason
                    && item.focusReason !== Qt.BacktabFocusReason) return
            const top = item.mapToItem(flick.contentItem, 0, 0).y - 8
            const bottom = item.mapToItem(flick.contentItem, 0, item.height).y + 8
            if (top < flick.contentY) flick.contentY = Math.max(0, top)
            else if (bottom > flick.contentY + flick.height) flick.contentY = Math.min(flick.contentHeight - flick.height, bottom - flick.height)
        }
    }

    contentItem: Rectangle {
        radius: 8
        color: "#1e1e1e"
        border.width: Theme.hairline
        border.color: "black"
        clip: true

        RowLayout {
            anchors.fill: parent
            anchors.margins: 1
            spacing: 0

            // The category side.
            Rectangle {
                Layout.fillHeight: true
                Layout.preferredWidth: 180
                color: "#252526"
                ColumnLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 16
                    anchors.topMargin: 20
                    anchors.bottomMargin: 20
                    spacing: 4
                    Text {
                        text: Tr.t("toolbar.tooltip.settings")
                        color: "#e0e0e0"
                        font.pixelSize: 16
                        font.weight: Font.DemiBold
                    }
                    Item { implicitHeight: 12 }
                    ListView {
                        id: categoryList
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        spacing: 1
                        clip: true
                        model: popup.panel ? popup.panel.categories : []
                        // Each category is reached with Tab (Up and Down go to its neighbours) and opened
                        // with Space or Enter.
                        delegate: Rectangle {
                            id: category
                            required property var modelData
                            required property int index
                            objectName: "settingsCategory"
                            activeFocusOnTab: true
                            Keys.onSpacePressed: category.choose()
                            Keys.onReturnPressed: category.choose()
                            Keys.onEnterPressed: category.choose()
                            // The list is made again for the new page: the keyboard stays on the
                            // category chosen.
                            function choose() {
                                const view = ListView.view
                                const at = index
                                popup.panel._on_category_click(modelData.key)
                                const row = view.itemAtIndex(at)
                                if (row) row.forceActiveFocus(Qt.TabFocusReason)
                            }
                            Keys.onUpPressed: category.step(-1)
                            Keys.onDownPressed: category.step(1)
                            function step(by) {
                                const next = ListView.view.itemAtIndex(index + by)
                                if (next) next.forceActiveFocus(Qt.TabFocusReason)
                            }
                            // The window's blue ring would vanish on the chosen category's blue.
                            readonly property color focusRingColor: modelData.current ? "white" : Theme.color("BLUE_400")
                            Accessible.role: Accessible.PageTab
                            Accessible.name: modelData.label
                            width: ListView.view.width
                            height: label.implicitHeight + 16
                            radius: 4
                            color: modelData.current ? "#3b82f6" : (area.containsMouse ? Qt.rgba(1, 1, 1, 0.05) : "transparent")
                            Behavior on color { ColorAnimation { duration: 200; easing.type: Easing.OutQuad } }
                            Text {
                                id: label
                                anchors.verticalCenter: parent.verticalCenter
                                x: 12
                                text: modelData.label
                                color: modelData.current ? "white" : "#808080"
                                font.pixelSize: 13
                                font.weight: modelData.current ? Font.Medium : Font.Normal
                            }
                            MouseArea {
                                id: area
                                anchors.fill: parent
                                hoverEnabled: true
                                cursorShape: Qt.PointingHandCursor
                                onClicked: popup.panel._on_category_click(modelData.key)
                            }
                        }
                    }
                }
            }
            Rectangle {
                Layout.fillHeight: true
                Layout.preferredWidth: 1
                color: "#383838"
            }
            // The page side.
            ColumnLayout {
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                Layout.topMargin: 20
                spacing: 12
                Text {
                    text: popup.panel ? popup.panel.contentTitle : ""
                    color: "#e0e0e0"
                    font.pixelSize: 16
                    font.weight: Font.DemiBold
                }
                Loader {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.bottomMargin: 20
                    sourceComponent: {
                        if (!popup.panel) return null
                        switch (popup.panel.pageKind) {
                        case "general": return generalPage
                        case "raw": return rawPage
                        case "entries": return entriesPage
                        case "llm": return llmPage
                        case "im": return imPage
                        case "error": return errorPage
                        default: return emptyPage
                        }
                    }
                }
            }
        }

        ToolButton {
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.topMargin: 8
            anchors.rightMargin: 8
            implicitWidth: 30
            implicitHeight: 30
            padding: 4
            contentItem: MaterialIcon { name: "close"; size: 18; color: "#a0a0a0" }
            background: Rectangle { radius: 4; color: parent.hovered ? Qt.rgba(1, 1, 1, 0.08) : "transparent" }
            ToolTip.visible: hovered
            ToolTip.text: Tr.t("common.close")
            onClicked: popup.panel._close_dialog()
        }
    }

    Component {
        id: imPage
        SettingsImPage { panel: popup.panel }
    }

    Component {
        id: generalPage
        SettingsGeneralPage { panel: popup.panel }
    }

    Component {
        id: entriesPage
        ScrollView {
            contentWidth: availableWidth
            // The scroll bar has a lane of its own: it never lies over the cards' right edge.
            rightPadding: 14
            SettingsCard {
                width: parent.width
                Repeater {
                    model: popup.panel ? popup.panel.entries : []
                    delegate: SettingsRow {
                        required property var modelData
                        required property int index
                        label: modelData.title
                        description: modelData.description
                        divider: index < popup.panel.entries.length - 1
                        PanelSwitch {
                            visible: modelData.type === "bool"
                            checked: modelData.type === "bool" && modelData.value
                            onToggled: popup.panel.saveEntry(modelData.key, checked)
                            onActiveFocusChanged: if (activeFocus) popup.keyboardKey = modelData.key
                            Component.onCompleted: popup.rowMade(this, modelData.key)
                        }
                        SettingsTextField {
                            visible: modelData.type !== "bool"
                            width: 250
                            masked: modelData.masked
                            text: modelData.type !== "bool" ? modelData.value : ""
                            onCommitted: (t) => { if (visible && t !== modelData.value) popup.saveLater("entry", modelData.key, t) }
                            onActiveFocusChanged: if (activeFocus) popup.keyboardKey = modelData.key
                            Component.onCompleted: popup.rowMade(this, modelData.key)
                        }
                    }
                }
            }
        }
    }

    Component {
        id: llmPage
        ScrollView {
            id: llmRoot
            // Inside the drop-down list `popup` names the list's own popup.
            readonly property SettingsPanel panel: popup.panel
            contentWidth: availableWidth
            // The scroll bar has a lane of its own: it never lies over the cards' right edge.
            rightPadding: 14
            ColumnLayout {
                width: parent.width
                spacing: 16
                Text {
                    visible: popup.panel !== null && popup.panel.profileError.length > 0
                    text: popup.panel ? popup.panel.profileError : ""
                    color: Theme.color("RED_400")
                    font.pixelSize: 13
                }
                SettingsCard {
                    visible: popup.panel !== null && popup.panel.profileError.length === 0
                    Layout.fillWidth: true
                    SettingsRow {
                        label: Tr.t("settings_panel.provider")
                        divider: false
                        PanelComboBox {
                            width: 250
                            implicitHeight: 40
                            leftPadding: 10
                            Material.foreground: "#e0e0e0"
                            displayText: llmRoot.panel ? llmRoot.panel.activeProfile : ""
                            model: llmRoot.panel ? llmRoot.panel.profileNames : []
                            currentIndex: llmRoot.panel ? llmRoot.panel.profileNames.indexOf(llmRoot.panel.activeProfile) : -1
                            onActivated: (i) => llmRoot.panel._on_profile_change(llmRoot.panel.profileNames[i])
                        }
                    }
                    Repeater {
                        model: popup.panel ? popup.panel.entries : []
                        delegate: SettingsRow {
                            required property var modelData
                            label: modelData.title
                            divider: false
                            PanelSwitch {
                                visible: modelData.type === "bool"
                                checked: modelData.type === "bool" && modelData.value
                                onToggled: popup.panel.saveProfileField(modelData.key, checked)
                                onActiveFocusChanged: if (activeFocus) popup.keyboardKey = modelData.key
                                Component.onCompleted: popup.rowMade(this, modelData.key)
                            }
                            SettingsTextField {
                                visible: modelData.type !== "bool"
                                width: 250
                                masked: modelData.masked
                                text: modelData.type !== "bool" ? modelData.value : ""
                                // Saved on Enter and on leaving the field, also when unchanged.
                                onCommitted: (t) => { if (visible) popup.saveLater("profile", modelData.key, t) }
                                onActiveFocusChanged: if (activeFocus) popup.keyboardKey = modelData.key
                                Component.onCompleted: popup.rowMade(this, modelData.key)
                            }
                        }
                    }
                }
            }
        }
    }

    Component {
        id: rawPage
        ColumnLayout {
            spacing: 8
            Text {
                Layout.fillWidth: true
                text: popup.panel ? popup.panel.rawPathLine : ""
                color: "#606060"
                font.pixelSize: 11
                elide: Text.ElideMiddle
            }
            ScrollView {
                Layout.fillWidth: true
                Layout.preferredHeight: popup.panel ? popup.panel.rawEditorHeight : 200
                TextArea {
                    id: rawEditor
                    cursorDelegate: TextCursor {}
                    // Tab leaves the editor for the buttons under it (JSON is indented with blanks),
                    // so that the keyboard is never held in it.
                    Keys.onTabPressed: (event) => {
                        const next = rawEditor.nextItemInFocusChain(true)
                        if (next && next !== rawEditor) next.forceActiveFocus(Qt.TabFocusReason)
                    }
                    Keys.onBacktabPressed: (event) => {
                        const previous = rawEditor.nextItemInFocusChain(false)
                        if (previous && previous !== rawEditor) previous.forceActiveFocus(Qt.BacktabFocusReason)
                    }
                    text: popup.panel ? popup.panel.rawText : ""
                    onTextChanged: if (popup.panel && text !== popup.panel.rawText) popup.panel.rawText = text
                    padding: 8
                    font.family: Theme.monoFont
                    font.pixelSize: 12
                    color: "#e0e0e0"
                    selectByMouse: true
                    background: Rectangle { color: "#252526"; radius: 4; border.width: 1; border.color: "#404040" }
                }
            }
            RowLayout {
                spacing: 12
                Button {
                    flat: true
                    text: Tr.t("settings_panel.raw.reset")
                    onClicked: popup.panel.resetRaw()
                }
                Button {
                    text: Tr.t("settings_panel.raw.save")
                    Material.foreground: "#3b82f6"
                    onClicked: popup.panel.saveRaw()
                }
                // The reason a save was refused is read whole: it wraps instead of being cut.
                Text {
                    Layout.fillWidth: true
                    text: popup.panel ? popup.panel.rawStatus : ""
                    color: popup.panel ? popup.panel.rawStatusColor : "#808080"
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                }
            }
            Item { Layout.fillHeight: true }
        }
    }

    Component {
        id: emptyPage
        Item {
            Text {
                anchors.centerIn: parent
                text: Tr.t("settings_panel.empty_category")
                color: "#808080"
                font.pixelSize: 14
            }
        }
    }

    Component {
        id: errorPage
        ColumnLayout {
            spacing: 8
            Text { text: Tr.t("settings_panel.error_loading"); color: Theme.color("RED_400"); font.pixelSize: 16 }
            Text {
                Layout.fillWidth: true
                text: Tr.t("settings_panel.error_loading_detail")
                color: "#e0e0e0"
                font.pixelSize: 12
                wrapMode: Text.Wrap
            }
            TextArea {
                Layout.fillWidth: true
                readOnly: true
                wrapMode: TextEdit.Wrap
                text: popup.panel ? popup.panel.errorText : ""
                color: "#e0e0e0"
                background: Rectangle { color: "transparent"; border.width: 1; border.color: Theme.color("RED_400"); radius: 4 }
            }
            Item { Layout.fillHeight: true }
        }
    }

    PanelDialog {
        anchors.centerIn: parent
        modal: true
        width: Math.min(420, popup.width - 40)
        visible: popup.panel !== null && popup.panel.confirmOpen
        // Escape answers "cancel" (the panel closes it, so the binding above holds; a close of its own
        // would take the settings dialog under it along).
        closePolicy: Popup.NoAutoClose
        focus: true
        // The cache goes for good: Enter cancels, the delete takes Tab then Enter.
        initialFocus: clearCacheCancel
        title: Tr.t("settings_panel.confirm_clear_cache")
        background: Rectangle { color: "#2d2d2d"; radius: 8 }
        contentItem: Label {
            text: popup.panel ? popup.panel.confirmText : ""
            wrapMode: Text.Wrap
            color: "#e0e0e0"
        }
        footer: DialogButtonBox {
            alignment: Qt.AlignRight
            background: Item {}
            Keys.onEscapePressed: popup.panel.cancelClearCache()
            Button {
                id: clearCacheCancel
                objectName: "clearCacheCancel"
                flat: true
                text: Tr.t("settings_panel.cancel")
                onClicked: popup.panel.cancelClearCache()
            }
            Button {
                flat: true
                text: Tr.t("settings_panel.confirm")
                Material.foreground: Theme.color("RED_400")
                onClicked: popup.panel.confirmClearCache()
            }
        }
    }
}
