import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tovalin.Gui

// The modal "installing" dialog: its text and a progress ring while the installer is prepared.
Dialog {
    property bool open: false
    parent: Overlay.overlay
    anchors.centerIn: parent
    visible: open
    modal: true
    closePolicy: Popup.NoAutoClose
    Material.accent: Theme.color("BLUE_400")
    background: Rectangle { color: "#2d2d2d"; radius: 8 }
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }
    header: Label {
        leftPadding: 24
        rightPadding: 24
        topPadding: 20
        bottomPadding: 8
        text: Tr.t("update.installing")
        color: "#e0e0e0"
        font.pixelSize: 16
        font.bold: true
    }
    contentItem: ColumnLayout {
        spacing: 16
        Label {
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 320
            text: Tr.t("update.installing_desc")
            color: "#c0c0c0"
            font.pixelSize: 13
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }
        BusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 36
            implicitHeight: 36
            running: visible
            Material.accent: Theme.color("BLUE_400")
        }
    }
}
