import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tovalin.Gui

// The add-profile form of the settings dialog: name, provider, model, key, base address, max tokens
// and temperature, an error line for the first failed check, and cancel / add at the right. It opens
// over the window also when its settings dialog is not shown (the model menu's add entry).
PanelDialog {
    id: form
    property SettingsPanel panel: null
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    visible: panel !== null && panel.addProfileOpen
    closePolicy: Popup.CloseOnEscape
    title: Tr.t("settings_panel.add_service_title")
    background: Rectangle { color: "#2d2d2d"; radius: 8 }
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }
    onClosed: if (panel && panel.addProfileOpen) panel.cancelAddProfile()
    // A short window leaves a margin around the form, whose fields then scroll above the buttons.
    height: Math.min(implicitHeight, (parent ? parent.height : implicitHeight) - 32)
    // A field reached with Tab is scrolled into view.
    function reveal(item) {
        const flick = formScroll.contentItem
        const top = item.mapToItem(column, 0, 0).y - 24
        const bottom = item.mapToItem(column, 0, item.height).y + 8
        if (top < flick.contentY) flick.contentY = Math.max(0, top)
        else if (bottom > flick.contentY + flick.height) flick.contentY = bottom - flick.height
    }
    onOpened: {
        nameField.text = ""
        providerField.text = ""
        modelField.text = ""
        keyField.text = ""
        keyField.revealed = false
        urlField.text = ""
        tokensField.text = "8192"
        temperatureField.text = "0.5"
        nameField.forceActiveFocus()
    }

    component FieldLabel: Text {
        color: "#a0a0a0"
        font.pixelSize: 12
    }

    contentItem: ScrollView {
        id: formScroll
        objectName: "addProfileScroll"
        clip: true
        implicitWidth: column.implicitWidth + 14
        implicitHeight: column.implicitHeight
        contentWidth: column.implicitWidth
        contentHeight: column.implicitHeight
        // The scroll bar has a lane of its own, right of the fields.
        rightPadding: 14
        ColumnLayout {
            id: column
            spacing: 12

            ColumnLayout {
                spacing: 4
                FieldLabel { text: Tr.t("settings_panel.add_profile.name") }
                SettingsTextField {
                    id: nameField
                    onActiveFocusChanged: if (activeFocus) form.reveal(this)
                    implicitWidth: 300
                    placeholderText: Tr.t("settings_panel.add_profile.name_hint")
                    onTextEdited: {
                        form.panel.hideAddProfileError()
                        const filtered = form.panel.filterProfileName(text)
                        if (filtered !== text) {
                            const pos = Math.max(0, cursorPosition - (text.length - filtered.length))
                            text = filtered
                            cursorPosition = Math.min(pos, filtered.length)
                        }
                    }
                }
            }
            ColumnLayout {
                spacing: 4
                FieldLabel { text: Tr.t("settings_panel.add_profile.provider") }
                SettingsTextField {
                    id: providerField
                    onActiveFocusChanged: if (activeFocus) form.reveal(this)
                    implicitWidth: 300
                    placeholderText: Tr.t("settings_panel.add_profile.provider_hint")
                    onTextEdited: form.panel.hideAddProfileError()
                }
            }
            ColumnLayout {
                spacing: 4
                FieldLabel { text: Tr.t("settings_panel.model") }
                SettingsTextField {
                    id: modelField
                    onActiveFocusChanged: if (activeFocus) form.reveal(this)
                    implicitWidth: 300
                    placeholderText: Tr.t("settings_panel.model_hint")
                    onTextEdited: form.panel.hideAddProfileError()
                }
            }
            ColumnLayout {
                spacing: 4
                FieldLabel { text: Tr.t("settings_panel.api_key") }
                SettingsTextField {
                    id: keyField
                    onActiveFocusChanged: if (activeFocus) form.reveal(this)
                    implicitWidth: 300
                    masked: true
                    placeholderText: Tr.t("settings_panel.api_key_hint")
                    onTextEdited: form.panel.hideAddProfileError()
                }
            }
            ColumnLayout {
                spacing: 4
                FieldLabel { text: Tr.t("settings_panel.base_url") }
                SettingsTextField {
                    id: urlField
                    onActiveFocusChanged: if (activeFocus) form.reveal(this)
                    implicitWidth: 300
                    placeholderText: Tr.t("settings_panel.base_url_hint")
                    onTextEdited: form.panel.hideAddProfileError()
                }
            }
            ColumnLayout {
                spacing: 4
                FieldLabel { text: Tr.t("settings_panel.add_profile.max_tokens") }
                SettingsTextField {
                    id: tokensField
                    onActiveFocusChanged: if (activeFocus) form.reveal(this)
                    implicitWidth: 300
                    placeholderText: Tr.t("settings_panel.add_profile.max_tokens_hint")
                    inputMethodHints: Qt.ImhFormattedNumbersOnly
                    onTextEdited: form.panel.hideAddProfileError()
                }
            }
            ColumnLayout {
                spacing: 4
                FieldLabel { text: Tr.t("settings_panel.add_profile.temperature") }
                SettingsTextField {
                    id: temperatureField
                    onActiveFocusChanged: if (activeFocus) form.reveal(this)
                    implicitWidth: 300
                    placeholderText: Tr.t("settings_panel.add_profile.temperature_hint")
                    inputMethodHints: Qt.ImhFormattedNumbersOnly
                    onTextEdited: form.panel.hideAddProfileError()
                }
            }
            Text {
                Layout.topMargin: 8
                Layout.maximumWidth: 300
                visible: form.panel !== null && form.panel.addProfileError.length > 0
                onVisibleChanged: if (visible) Qt.callLater(() => form.reveal(this))
                text: form.panel ? form.panel.addProfileError : ""
                color: Theme.color("RED_400")
                font.pixelSize: 12
                font.weight: Font.Medium
                wrapMode: Text.Wrap
            }
        }
    }

    footer: DialogButtonBox {
        alignment: Qt.AlignRight
        background: Item {}
        Button {
            flat: true
            text: Tr.t("settings_panel.cancel")
            onClicked: form.panel.cancelAddProfile()
        }
        Button {
            flat: true
            text: Tr.t("settings_panel.add")
            Material.foreground: "#3b82f6"
            onClicked: form.panel.submitAddProfile(nameField.text, providerField.text, modelField.text, keyField.text,
                                                   urlField.text, tokensField.text, temperatureField.text)
        }
    }
}
