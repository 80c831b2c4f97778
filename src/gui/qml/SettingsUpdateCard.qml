import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tovalin.Gui

// The general page's update card: the running version with the update status, and the check button
// (a small ring in its place while a check or a download runs).
SettingsCard {
    id: root
    property SettingsUpdateSection section: null
    Layout.topMargin: 16
    Layout.bottomMargin: 8
    heading: Tr.t("settings_panel.update")

    SettingsRow {
        label: Tr.t("settings_panel.version")
        Text {
            text: root.section ? root.section.statusText : ""
            textFormat: Text.PlainText  // offered versions and messages come from outside
            color: root.section && root.section.statusColor.length > 0 ? root.section.statusColor : "#a0a0a0"
            font.pixelSize: 13
        }
    }
    SettingsRow {
        label: Tr.t("settings_panel.check_update")
        divider: false
        Row {
            spacing: 8
            BusyIndicator {
                anchors.verticalCenter: parent.verticalCenter
                visible: root.section !== null && root.section.busy
                running: visible
                implicitWidth: 16
                implicitHeight: 16
                padding: 0
                Material.accent: "#3b82f6"
            }
            Button {
                anchors.verticalCenter: parent.verticalCenter
                visible: root.section === null || !root.section.busy
                enabled: root.section !== null && root.section.checkEnabled
                flat: true
                implicitHeight: 36
                topInset: 0
                bottomInset: 0
                text: Tr.t("settings_panel.check_update")
                Material.foreground: "#3b82f6"
                onClicked: root.section._handle_update_check()
            }
        }
    }
}
