import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tovalin.Gui

// The WeChat QR login: a card with the code (or a ring while it is fetched) and the scan status, over
// the dimmed window while its view-model is open.
Popup {
    id: popup
    property WechatLoginDialog dialog: null
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: 320
    modal: true
    visible: dialog !== null && dialog.open
    // Escape closes it as its close button does. (The popup's own close leaves the binding above.)
    closePolicy: Popup.CloseOnEscape
    focus: true
    onClosed: if (dialog && dialog.open) dialog.close()
    padding: 24
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }
    background: Rectangle {
        color: "#1e1e1e"
        radius: 8
        border.width: 1
        border.color: "#383838"
    }

    contentItem: ColumnLayout {
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Label {
                Layout.fillWidth: true
                text: popup.dialog ? popup.dialog.title : ""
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
        Item { implicitHeight: 20 }
        BusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            visible: popup.dialog !== null && popup.dialog.ringVisible
            running: visible
            implicitWidth: 40
            implicitHeight: 40
            Material.accent: "#3b82f6"
        }
        Image {
            Layout.alignment: Qt.AlignHCenter
            visible: popup.dialog !== null && popup.dialog.qrVisible
            Layout.preferredWidth: 200
            Layout.preferredHeight: 200
            fillMode: Image.PreserveAspectFit
            smooth: false
            source: popup.dialog ? popup.dialog.qrSource : ""
        }
        Item { implicitHeight: 12 }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: popup.dialog ? popup.dialog.statusText : ""
            color: popup.dialog ? popup.dialog.statusColor : "#cccccc"
            font.pixelSize: 14
        }
        Item { implicitHeight: 8 }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            visible: popup.dialog !== null && popup.dialog.validityVisible
            text: popup.dialog ? popup.dialog.validityText : ""
            color: "#888888"
            font.pixelSize: 12
        }
        Item { implicitHeight: 12 }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: Tr.t("wechat_login.hint")
            color: "#666666"
            font.pixelSize: 12
        }
    }
}
