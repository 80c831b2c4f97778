import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tovalin.Gui

// The update notifier over the window: the corner card (20 px from the right and the bottom, sliding
// in over 300 ms), the download progress dialog (cancellable; modal while a required update
// downloads), the required-update dialog, the install confirmation and the "installing" dialog, each
// made when it is first wanted.
Item {
    id: root
    property UpdateNotifier notifier: null
    implicitWidth: 1200
    implicitHeight: 800

    readonly property string cardKind: notifier ? notifier.cardKind : ""

    // ---- the corner card ---------------------------------------------------------------------------
    LazyLoader {
        anchors.fill: parent
        wanted: root.cardKind.length > 0
        sourceComponent: Component {
            Item {
                Pane {
                    id: card
                    width: 340
                    padding: 16
                    visible: root.cardKind.length > 0
                    Material.elevation: 4
                    background: Rectangle {
                        color: "#2d2d2d"
                        radius: 8
                        border.width: 1
                        border.color: "#404040"
                    }
                    anchors.right: parent.right
                    anchors.rightMargin: 20
                    y: root.height - height - 20 + slide
                    property real slide: 0
                    opacity: 1
                    onVisibleChanged: if (visible) appear.restart()
                    // Made by the window's lazy loader when the first card is wanted: it slides in from the start.
                    Component.onCompleted: if (visible) appear.restart()

                    ParallelAnimation {
                        id: appear
                        NumberAnimation { target: card; property: "slide"; from: 40; to: 0; duration: 300; easing.type: Easing.OutCubic }
                        NumberAnimation { target: card; property: "opacity"; from: 0; to: 1; duration: 300; easing.type: Easing.OutCubic }
                    }

                    contentItem: ColumnLayout {
                        spacing: 8
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 8
                            MaterialIcon { name: "system_update"; size: 20; color: Theme.color("BLUE_400") }
                            Label {
                                Layout.fillWidth: true
                                text: root.cardKind === "ready" ? Tr.t("update.ready_title") : Tr.t("update.available")
                                color: "#e0e0e0"
                                font.pixelSize: 14
                                font.bold: true
                                elide: Text.ElideRight
                            }
                            ToolButton {
                                implicitWidth: 28
                                implicitHeight: 28
                                padding: 4
                                contentItem: MaterialIcon { name: "close"; size: 16; color: "#a0a0a0" }
                                onClicked: root.notifier.dismissCard()
                            }
                        }
                        Label {
                            Layout.fillWidth: true
                            text: !root.notifier ? ""
                                  : root.cardKind === "ready" ? Tr.t("update.ready_desc", { "version": root.notifier.cardVersion })
                                                              : Tr.t("update.new_version", { "version": root.notifier.cardVersion })
                            textFormat: Text.PlainText  // offered versions and messages come from outside
                            color: "#a0a0a0"
                            font.pixelSize: 12
                            wrapMode: Text.Wrap
                        }
                        RowLayout {
                            Layout.fillWidth: true
                            Layout.topMargin: 4
                            spacing: 8
                            Item { Layout.fillWidth: true }
                            Button {
                                flat: true
                                text: Tr.t("common.later")
                                onClicked: root.notifier.dismissCard()
                            }
                            UpdateActionButton {
                                iconName: root.cardKind === "ready" ? "install_desktop" : "download"
                                label: root.cardKind === "ready" ? Tr.t("update.install_now") : Tr.t("update.download_now")
                                onClicked: root.cardKind === "ready" ? root.notifier.installFromCard() : root.notifier.downloadFromCard()
                            }
                        }
                    }
                }
            }
        }
    }

    // ---- the download progress -----------------------------------------------------------------------
    LazyLoader {
        anchors.fill: parent
        wanted: root.notifier !== null && root.notifier.progressKind.length > 0
        sourceComponent: Component {
            Item {
                Dialog {
                    id: progressDialog
                    readonly property bool forced: root.notifier !== null && root.notifier.progressKind === "forced"
                    parent: Overlay.overlay
                    anchors.centerIn: parent
                    visible: root.notifier !== null && root.notifier.progressKind.length > 0
                    modal: forced
                    closePolicy: Popup.NoAutoClose
                    Material.accent: Theme.color("BLUE_400")
                    background: Rectangle { color: "#2d2d2d"; radius: 8 }
                    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }
                    header: Label {
                        leftPadding: 24
                        rightPadding: 24
                        topPadding: 20
                        bottomPadding: 8
                        text: progressDialog.forced ? Tr.t("update.force_update_title") : Tr.t("update.downloading")
                        color: "#e0e0e0"
                        font.pixelSize: 16
                        font.bold: true
                    }
                    contentItem: ColumnLayout {
                        spacing: 8
                        Label {
                            Layout.maximumWidth: 300
                            text: progressDialog.forced ? Tr.t("update.force_update_desc") : Tr.t("update.downloading_desc")
                            color: "#c0c0c0"
                            font.pixelSize: 13
                            wrapMode: Text.Wrap
                        }
                        Item { implicitHeight: 8 }
                        ProgressBar {
                            implicitWidth: 300
                            from: 0
                            to: 1
                            value: root.notifier ? root.notifier.progressValue : 0
                            Material.accent: Theme.color("BLUE_400")
                        }
                        Label {
                            text: root.notifier ? root.notifier.progressStatus : ""
                            color: "#a0a0a0"
                            font.pixelSize: 12
                        }
                    }
                    // Every download can be given up, by the button or Escape; giving up a required one
                    // ends the program (the notifier does that).
                    Shortcut {
                        sequences: [StandardKey.Cancel]
                        enabled: progressDialog.visible
                        onActivated: root.notifier.cancelDownload()
                    }
                    footer: DialogButtonBox {
                        alignment: Qt.AlignRight
                        background: Item {}
                        Button {
                            objectName: "progressCancelButton"
                            flat: true
                            text: progressDialog.forced ? Tr.t("update_guard.cancel_and_quit") : Tr.t("common.cancel")
                            onClicked: root.notifier.cancelDownload()
                        }
                    }
                }
            }
        }
    }

    // ---- the required update -------------------------------------------------------------------------
    LazyLoader {
        anchors.fill: parent
        wanted: root.notifier !== null && root.notifier.forceDialogOpen
        sourceComponent: Component {
            Item {
                Dialog {
                    id: forceDialog
                    parent: Overlay.overlay
                    anchors.centerIn: parent
                    visible: root.notifier !== null && root.notifier.forceDialogOpen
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
                            text: Tr.t("update.new_version", { "version": root.notifier ? root.notifier.forceVersion : "" })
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
                            onClicked: root.notifier.installForced()
                        }
                    }
                }
            }
        }
    }

    // ---- the install confirmation ------------------------------------------------------------------
    LazyLoader {
        anchors.fill: parent
        wanted: root.notifier !== null && root.notifier.confirmOpen
        sourceComponent: Component {
            Item {
                Dialog {
                    parent: Overlay.overlay
                    anchors.centerIn: parent
                    visible: root.notifier !== null && root.notifier.confirmOpen
                    modal: true
                    // Escape answers "cancel".
                    closePolicy: Popup.CloseOnEscape
                    focus: true
                    onClosed: if (root.notifier && root.notifier.confirmOpen) root.notifier.cancelConfirm()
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
                            text: root.notifier ? Tr.t("update.confirm_desc", { "version": root.notifier.confirmVersion,
                                                                                "current": root.notifier.confirmCurrent }) : ""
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
                            text: Tr.t("common.cancel")
                            onClicked: root.notifier.cancelConfirm()
                        }
                        UpdateActionButton {
                            iconName: "restart_alt"
                            label: Tr.t("update.restart_and_install")
                            onClicked: root.notifier.confirmInstall()
                        }
                    }
                }
            }
        }
    }

    // ---- installing ------------------------------------------------------------------------------------
    LazyLoader {
        anchors.fill: parent
        wanted: root.notifier !== null && root.notifier.installingOpen
        sourceComponent: Component {
            Item {
                UpdateInstallingDialog {
                    open: root.notifier !== null && root.notifier.installingOpen
                }
            }
        }
    }
}
