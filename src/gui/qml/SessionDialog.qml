import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tovalin.Gui

// The confirmation dialogs of the conversation controller: delete or rename a session or a message.
PanelDialog {
    id: dialog
    property ConversationController conversations: null
    readonly property bool renaming: conversations !== null && conversations.dialogKind.startsWith("rename")
    modal: true
    visible: conversations !== null && conversations.dialogKind !== ""
    anchors.centerIn: Overlay.overlay
    width: 400
    title: conversations ? conversations.dialogTitle : ""
    closePolicy: Popup.CloseOnEscape
    // Escape reaches a popup only while it holds the focus.
    focus: true

    onRejected: if (conversations) conversations.closeDialog()
    // Renaming starts from the old name, selected, so that typing replaces it. A delete opens on
    // Cancel, whatever had the keyboard before (the rename field, hidden now): Enter keeps the session.
    initialFocus: renaming ? field : cancelButton
    onAboutToShow: if (renaming) { field.text = conversations.dialogValue; field.selectAll() }

    Column {
        width: parent.width
        spacing: 8
        Label { textFormat: Text.PlainText; visible: !dialog.renaming; width: parent.width; text: dialog.conversations ? dialog.conversations.dialogText : ""; wrapMode: Text.Wrap }
        TextField {
            id: field
            cursorDelegate: TextCursor {}
            visible: dialog.renaming
            width: parent.width
            placeholderText: dialog.conversations ? dialog.conversations.dialogText : ""
            onAccepted: if (dialog.renaming) dialog.conversations.confirmDialog(text)
        }
    }

    footer: DialogButtonBox {
        background: Item {}
        Button {
            id: cancelButton
            objectName: "sessionDialogCancel"
            text: Tr.t("dialog.cancel")
            flat: true
            Material.foreground: Theme.color("GREY_300")
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        // Deleting cannot be undone: its button says so in red, as the model's delete does.
        Button {
            objectName: "sessionDialogConfirm"
            text: dialog.renaming ? Tr.t("dialog.save") : Tr.t("dialog.delete")
            highlighted: dialog.renaming
            flat: !dialog.renaming
            Material.foreground: dialog.renaming ? undefined : Theme.color("RED_400")
            DialogButtonBox.buttonRole: dialog.renaming ? DialogButtonBox.AcceptRole : DialogButtonBox.DestructiveRole
            onClicked: dialog.conversations.confirmDialog(field.text)
        }
    }
}
