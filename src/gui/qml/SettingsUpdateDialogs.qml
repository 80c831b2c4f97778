import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tovalin.Gui

// The settings update card's dialogs: the update offered, the required update, the install
// confirmation and "installing".
Item {
    id: root
    property SettingsUpdateSection section: null
    readonly property string kind: section ? section.dialog : ""

    // The update offered.
    Dialog {
        parent: Overlay.overlay
        anchors.centerIn: parent
        visible: root.kind === "update"
        modal: true
        closePolicy: Popup.CloseOnEscape
        focus: true
        onClosed: if (root.kind === "update") root.section.closeDialog()
        Material.accent: Theme.color("BLUE_400")
        background: Rectangle { color: "#2d2d2d"; radius: 8 }
        Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }
        header: Label {
            leftPadding: 24
            rightPadding: 24
            topPadding: 20
            bottomPadding: 8
            text: Tr.t("update.available")
            color: "#e0e0e0"
            font.pixelSize: 16
            font.bold: true
        }
        contentItem: ScrollView {
            implicitWidth: 380
            implicitHeight: Math.min(notes.implicitHeight, 320)
            contentWidth: availableWidth
            ColumnLayout {
                id: notes
                width: parent.width
                spacing: 8
                Label {
                    text: Tr.t("update.new_version", { "version": root.section ? root.section.dialogVersion : "" })
                    textFormat: Text.PlainText  // offered versions and messages come from outside
                    color: "#e0e0e0"
                    font.pixelSize: 14
                }
                Label {
                    text: Tr.t("update.current_version", { "version": root.section ? root.section.dialogCurrent : "" })
                    textFormat: Text.PlainText  // offered versions and messages come from outside
                    color: "#909090"
                    font.pixelSize: 12
                }
                Label {
                    Layout.fillWidth: true
                    text: Tr.t("update.release_notes_label", { "notes": root.section ? root.section.dialogNotes : "" })
                    color: "#909090"
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                }
                Item { implicitHeight: 16 }
                Label {
                    Layout.fillWidth: true
                    text: Tr.t("update.update_hint", { "platform": root.section ? root.section.platformName : "" })
                    color: "#c0c0c0"
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                }
            }
        }
        footer: DialogButtonBox {
            alignment: Qt.AlignRight
            background: Item {}
            Button {
                flat: true
                text: Tr.t("common.later")
                onClicked: root.section.closeDialog()
            }
            UpdateActionButton {
                iconName: "download"
                label: Tr.t("update.update_now")
                onClicked: root.section.updateNow()
            }
        }
    }

    // The required update: only installs.
    Dialog {
        parent: Overlay.overlay
        anchors.centerIn: parent
        visible: root.kind === "force"
        modal: true
        closePolicy: Popup.NoAutoClose
        Material.accent: Theme.color("BLUE_400")
        background: Rectangle { color: "#2d2d2d"; radius: 8 }
        Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }
        header: Item {
            implicitHeight: forceTitle.implicitHeight + 28
            Row {
                id: forceTitle
                x: 24
                y: 20
                spacing: 8
                MaterialIcon { anchors.verticalCenter: parent.verticalCenter; name: "warning_amber"; size: 22; color: "#f59e0b" }
                Label {
                    anchors.verticalCenter: parent.verticalCenter
                    text: Tr.t("update.force_update_title")
                    color: "#e0e0e0"
                    font.pixelSize: 16
                    font.bold: true
                }
            }
        }
        contentItem: ColumnLayout {
            spacing: 6
            Label {
                Layout.maximumWidth: 320
                text: Tr.t("update.force_update_desc")
                color: "#c0c0c0"
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
            Item { implicitHeight: 8 }
            Label {
                text: Tr.t("update.new_version", { "version": root.section ? root.section.dialogVersion : "" })
                textFormat: Text.PlainText  // offered versions and messages come from outside
                color: "#909090"
                font.pixelSize: 12
            }
        }
        footer: DialogButtonBox {
            alignment: Qt.AlignRight
            background: Item {}
            UpdateActionButton {
                iconName: "install_desktop"
                label: Tr.t("update.install_now")
                onClicked: root.section.installNow()
            }
        }
    }

    // The install confirmation.
    Dialog {
        parent: Overlay.overlay
        anchors.centerIn: parent
        visible: root.kind === "confirm"
        modal: true
        // Escape answers "later".
        closePolicy: Popup.CloseOnEscape
        focus: true
        onClosed: if (root.kind === "confirm") root.section.confirmLater()
        Material.accent: Theme.color("BLUE_400")
        background: Rectangle { color: "#2d2d2d"; radius: 8 }
        Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }
        header: Label {
            leftPadding: 24
            rightPadding: 24
            topPadding: 20
            bottomPadding: 8
            text: Tr.t("update.confirm_title")
            color: "#e0e0e0"
            font.pixelSize: 16
            font.bold: true
        }
        contentItem: ColumnLayout {
            Label {
                Layout.preferredWidth: 340
                text: root.section ? Tr.t("update.confirm_desc", { "version": root.section.dialogVersion,
                                                                   "current": root.section.dialogCurrent }) : ""
                textFormat: Text.PlainText  // offered versions and messages come from outside
                color: "#c0c0c0"
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
        }
        footer: DialogButtonBox {
            alignment: Qt.AlignRight
            background: Item {}
            Button {
                flat: true
                text: Tr.t("common.later")
                onClicked: root.section.confirmLater()
            }
            UpdateActionButton {
                iconName: "restart_alt"
                label: Tr.t("update.restart_and_install")
                onClicked: root.section.installNow()
            }
        }
    }

    UpdateInstallingDialog { open: root.kind === "installing" }
}
