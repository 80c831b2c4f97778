import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovalin.Gui

// Covers the window while it initialises; stays with the error when the start-up fails.
Rectangle {
    id: root
    implicitWidth: 1200
    implicitHeight: 800
    visible: App.overlayVisible
    color: Qt.rgba(0, 0, 0, 0.72)

    MouseArea { anchors.fill: parent; hoverEnabled: true }  // nothing under it can be used

    Rectangle {
        anchors.centerIn: parent
        width: 420
        height: 220
        radius: 16
        color: Theme.color("GREY_900")
        ColumnLayout {
            anchors.centerIn: parent
            width: parent.width - 40
            spacing: 16
            // Made only while the overlay shows: a busy indicator made and stopped at once (the chat is
            // usually ready before the first frame) still plays its fade-out, and has the window draw
            // frames for it.
            Loader {
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 36
                Layout.preferredHeight: 36
                active: root.visible
                sourceComponent: BusyIndicator {
                    implicitWidth: 36
                    implicitHeight: 36
                    running: true
                }
            }
            Text {
                textFormat: Text.PlainText
                Layout.alignment: Qt.AlignHCenter
                text: Tr.t("app.startup_title")
                color: Theme.color("WHITE")
                font.pixelSize: 18
                font.weight: Font.DemiBold
            }
            Text {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: App.overlayStatus
                wrapMode: Text.Wrap
                color: Theme.color("GREY_400")
                font.pixelSize: 13
            }
        }
    }
}
