import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tovalin.Gui

// The settings dialog's IM page: the gateway card, then one card per platform with its switch and
// credentials (the WeChat card adds its login row). Everything shown comes from `panel.imPage`; the
// cards are laid out once and only their values follow the page, so a rebuild keeps the focus.
ScrollView {
    id: root
    objectName: "settingsImPage"
    property SettingsPanel panel: null
    readonly property var page: panel ? panel.imPage : ({})
    readonly property var gateway: page.gateway || ({})
    readonly property var wechat: page.wechat || ({})
    readonly property bool gatewayEnabled: gateway.enabled === true
    contentWidth: availableWidth
    // The scroll bar has a lane of its own: it never lies over the cards' right edge.
    rightPadding: 14

    component Card: Rectangle {
        default property alias content: body.data
        Layout.fillWidth: true
        implicitHeight: body.implicitHeight + 32
        color: "#252526"
        radius: 8
        border.width: 1
        border.color: "#383838"
        ColumnLayout {
            id: body
            x: 16
            y: 16
            width: parent.width - 32
            spacing: 0
        }
    }

    component PlatformCard: Card {
        id: card
        property int index: 0
        readonly property var platform: (root.page.platforms || [])[index] || ({})
        readonly property var fields: platform.fields || []
        default property alias extra: tail.data
        Text {
            text: card.platform.title || ""
            color: "#e0e0e0"
            font.pixelSize: 14
            font.weight: Font.DemiBold
        }
        Item { implicitHeight: 12 }
        RowLayout {
            visible: (card.platform.allowListWarning || "").length > 0
            Layout.fillWidth: true
            Layout.bottomMargin: 8
            spacing: 6
            MaterialIcon { name: "warning"; size: 16; color: "#ffb74d" }
            Text {
                Layout.fillWidth: true
                text: card.platform.allowListWarning || ""
                color: "#ffb74d"
                font.pixelSize: 12
                wrapMode: Text.Wrap
            }
        }
        RowLayout {
            visible: (card.platform.unreachable || "").length > 0
            Layout.fillWidth: true
            Layout.bottomMargin: 8
            spacing: 6
            MaterialIcon { name: "error"; size: 16; color: "#ff6b6b" }
            Text {
                Layout.fillWidth: true
                text: card.platform.unreachable || ""
                color: "#ff6b6b"
                font.pixelSize: 12
                wrapMode: Text.Wrap
            }
        }
        Repeater {
            // A count, not the list: the rows stay while their values change.
            model: card.fields.length
            delegate: RowLayout {
                id: row
                required property int index
                readonly property var field: card.fields[index] || ({})
                Layout.fillWidth: true
                Layout.bottomMargin: 8
                spacing: 8
                Text {
                    // 120 would cut "Webhook URL (可选)".
                    Layout.preferredWidth: 136
                    text: row.field.label || ""
                    color: "#cccccc"
                    font.pixelSize: 13
                    elide: Text.ElideRight
                }
                PanelSwitch {
                    visible: row.field.isSwitch === true
                    enabled: root.gatewayEnabled
                    checked: row.field.checked === true
                    Material.accent: "#3b82f6"
                    onToggled: root.panel._on_im_enabled_toggle(row.field.key, card.platform.key, checked)
                }
                SettingsTextField {
                    visible: row.field.isSwitch !== true
                    Layout.fillWidth: true
                    enabled: root.gatewayEnabled
                    readOnly: !root.gatewayEnabled
                    opacity: enabled ? 1 : 0.5
                    masked: row.field.masked === true
                    text: row.field.text || ""
                    onCommitted: (t) => { if (visible && root.gatewayEnabled) root.panel.saveImField(row.field.key, t) }
                }
                Item { visible: row.field.isSwitch === true; Layout.fillWidth: true }
            }
        }
        ColumnLayout {
            id: tail
            Layout.fillWidth: true
            spacing: 0
        }
    }

    ColumnLayout {
        width: root.availableWidth
        spacing: 0

        Text {
            Layout.fillWidth: true
            text: root.page.description || ""
            color: "#888888"
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
        RowLayout {
            visible: (root.page.noticesProblem || "").length > 0
            Layout.fillWidth: true
            Layout.topMargin: 8
            spacing: 6
            MaterialIcon { name: "error"; size: 16; color: "#ff6b6b" }
            Text {
                Layout.fillWidth: true
                text: root.page.noticesProblem || ""
                color: "#ff6b6b"
                font.pixelSize: 12
                wrapMode: Text.Wrap
            }
        }
        Item { implicitHeight: 20 }

        Card {
            RowLayout {
                Layout.fillWidth: true
                Text {
                    Layout.fillWidth: true
                    text: root.gateway.title || ""
                    color: "#e0e0e0"
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                }
                // A test hook that is never shown.
                ToolButton {
                    visible: false
                    contentItem: MaterialIcon { name: "bug_report"; size: 16; color: "#ff9800" }
                    ToolTip.text: Tr.t("settings_panel.im.simulate_tooltip")
                    onClicked: root.panel._simulate_wechat_session_expired()
                }
                ToolButton {
                    id: gatewayRefresh
                    implicitWidth: 32
                    implicitHeight: 32
                    padding: 4
                    contentItem: MaterialIcon { name: "refresh"; size: 18; color: "#3b82f6" }
                    background: Rectangle {
                        radius: 4
                        color: gatewayRefresh.hovered ? "#3a3a3a" : "#2a2a2a"
                        border.width: 1
                        border.color: "#3b82f6"
                    }
                    ToolTip.visible: hovered
                    ToolTip.text: Tr.t("settings_panel.im.refresh_tooltip")
                    onClicked: root.panel._refresh_gateway_status()
                }
            }
            Item { implicitHeight: 8 }
            RowLayout {
                spacing: 6
                MaterialIcon { name: root.gateway.statusIcon || "cancel"; size: 16; color: root.gateway.statusColor || "#999999" }
                Text { text: root.gateway.statusText || ""; color: root.gateway.statusColor || "#999999"; font.pixelSize: 12 }
            }
            ColumnLayout {
                visible: (root.gateway.error || "").length > 0
                Layout.fillWidth: true
                Layout.topMargin: 8
                spacing: 4
                RowLayout {
                    spacing: 6
                    MaterialIcon { name: "error"; size: 16; color: "#ff6b6b" }
                    Text { text: root.gateway.errorTitle || ""; color: "#ff6b6b"; font.pixelSize: 12; font.weight: Font.Medium }
                }
                TextArea {
                    Layout.fillWidth: true
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    text: root.gateway.error || ""
                    color: "#ff9999"
                    font.pixelSize: 11
                    leftPadding: 8
                    rightPadding: 8
                    topPadding: 6
                    bottomPadding: 6
                    topInset: 0
                    bottomInset: 0
                    background: Rectangle { color: "#3d2828"; radius: 4 }
                }
            }
        }

        Item { implicitHeight: 16 }
        PlatformCard {
            index: 0
            Item { implicitHeight: 4 }
            RowLayout {
                spacing: 6
                MaterialIcon { name: root.wechat.stateIcon || "info"; size: 16; color: root.wechat.stateColor || "#888888" }
                Text { text: root.wechat.stateText || ""; color: root.wechat.stateColor || "#888888"; font.pixelSize: 12 }
            }
            Item { implicitHeight: 8 }
            RowLayout {
                spacing: 8
                Button {
                    id: loginButton
                    enabled: root.wechat.buttonsEnabled === true
                    topInset: 0
                    bottomInset: 0
                    leftPadding: 16
                    rightPadding: 16
                    topPadding: 8
                    bottomPadding: 8
                    contentItem: Text {
                        text: root.wechat.loginText || ""
                        color: loginButton.enabled ? "white" : "#555555"
                        font.pixelSize: 13
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    background: Rectangle {
                        radius: 6
                        color: loginButton.enabled ? (root.wechat.loginColor || "#3b82f6") : "#444444"
                    }
                    onClicked: root.panel._on_wechat_login_click()
                }
                ToolButton {
                    enabled: root.wechat.buttonsEnabled === true
                    implicitWidth: 36
                    implicitHeight: 36
                    contentItem: MaterialIcon { name: "refresh"; size: 20; color: parent.enabled ? "#888888" : "#555555" }
                    ToolTip.visible: hovered
                    ToolTip.text: Tr.t("settings_panel.im.refresh_login_tooltip")
                    onClicked: root.panel._refresh_wechat_status()
                }
            }
            Text {
                visible: (root.wechat.hint || "").length > 0
                Layout.topMargin: 4
                text: root.wechat.hint || ""
                color: "#666666"
                font.pixelSize: 11
                font.italic: true
            }
        }
        Item { implicitHeight: 16 }
        PlatformCard { index: 1 }
        Item { implicitHeight: 16 }
        PlatformCard { index: 2 }
        Item { implicitHeight: 16 }
        PlatformCard { index: 3 }
        Item { implicitHeight: 8 }
    }
}
