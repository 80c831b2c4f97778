import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovalin.Gui

// The sign-in dialog: a card over the dimmed window while its view-model is open.
Popup {
    id: popup
    property LoginDialog dialog: null
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: 380
    modal: true
    visible: dialog !== null && dialog.open
    // Escape closes it like the close button; a click outside does not (a half-typed code stays).
    // Escape reaches a popup only while it holds the focus.
    closePolicy: Popup.CloseOnEscape
    focus: true
    onClosed: if (dialog && dialog.open) dialog.close()
    padding: 24
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }
    background: Rectangle {
        color: "#1e1e1e"
        radius: 8
        border.width: Theme.hairline
        border.color: "#383838"
    }

    Connections {
        target: popup.dialog
        function onFocusAccount() { accountField.field.forceActiveFocus() }
    }

    contentItem: ColumnLayout {
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Label {
                Layout.fillWidth: true
                text: Tr.t("auth.login")
                color: "#e0e0e0"
                font.pixelSize: 16
                font.weight: Font.DemiBold
            }
            ToolButton {
                padding: 4
                implicitWidth: 30
                implicitHeight: 30
                contentItem: MaterialIcon { name: "close"; size: 18; color: "#a0a0a0" }
                ToolTip.visible: hovered
                ToolTip.text: Tr.t("common.close")
                onClicked: popup.dialog.close()
                HoverHandler { cursorShape: Qt.PointingHandCursor }
            }
        }
        Item { implicitHeight: 16 }
        LoginField {
            id: accountField
            Layout.fillWidth: true
            label: Tr.t("auth.account")
            hint: Tr.t("auth.account_hint")
            text: popup.dialog ? popup.dialog.account : ""
            onEdited: (t) => popup.dialog.account = t
        }
        Item { implicitHeight: 12 }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            LoginField {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignBottom
                label: Tr.t("auth.verification_code")
                hint: Tr.t("auth.code_hint")
                text: popup.dialog ? popup.dialog.code : ""
                onEdited: (t) => popup.dialog.code = t
                onAccepted: popup.dialog.login()
            }
            AccentButton {
                Layout.alignment: Qt.AlignBottom
                implicitWidth: 110
                implicitHeight: 48
                label: popup.dialog ? popup.dialog.sendCodeText : ""
                busy: popup.dialog !== null && popup.dialog.sendCodeBusy
                dimmed: popup.dialog !== null && popup.dialog.sendCodeDimmed
                enabled: popup.dialog !== null && popup.dialog.sendCodeEnabled
                onClicked: popup.dialog.sendCode()
            }
        }
        Item { implicitHeight: 8 }
        Label {
            Layout.fillWidth: true
            visible: popup.dialog !== null && popup.dialog.errorVisible
            text: popup.dialog ? popup.dialog.errorText : ""
            color: Theme.color("RED_400")
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
        Item { implicitHeight: 16 }
        AccentButton {
            Layout.fillWidth: true
            implicitHeight: 44
            label: Tr.t("auth.login")
            labelSize: 14
            labelWeight: Font.DemiBold
            ringSize: 18
            busy: popup.dialog !== null && popup.dialog.loginBusy
            enabled: popup.dialog !== null && popup.dialog.loginEnabled
            onClicked: popup.dialog.login()
        }
    }
}
