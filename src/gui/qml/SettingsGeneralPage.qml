import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tovalin.Gui

// The settings dialog's general page: account, appearance, API keys, cache folders and updates.
ScrollView {
    id: root
    property SettingsPanel panel: null
    readonly property bool signedIn: panel !== null && panel.account.signedIn === true

    function choiceIndex(choices, value) {
        for (let i = 0; i < choices.length; ++i) {
            if (choices[i].value === value) return i
        }
        return -1
    }
    contentWidth: availableWidth
    // The scroll bar has a lane of its own: it never lies over the cards' right edge.
    rightPadding: 14
    implicitWidth: 560
    implicitHeight: 600

    ColumnLayout {
        width: root.availableWidth
        spacing: 12

        // Account.
        SettingsCard {
            Layout.fillWidth: true
            heading: Tr.t("settings_panel.account")
            RowLayout {
                Layout.fillWidth: true
                Layout.margins: 12
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                spacing: 12
                MaterialIcon {
                    name: root.signedIn ? "account_circle" : "account_circle_outlined"
                    size: 36
                    color: root.signedIn ? Theme.color("BLUE_400") : "#606060"
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        Layout.fillWidth: true
                        text: root.panel && root.panel.account.signedIn ? root.panel.account.name : Tr.t("settings_panel.not_logged_in")
                        color: root.panel && root.panel.account.signedIn ? "#e0e0e0" : "#a0a0a0"
                        font.pixelSize: 14
                        font.weight: Font.Medium
                        elide: Text.ElideRight
                    }
                    Text {
                        Layout.fillWidth: true
                        visible: root.panel !== null && root.panel.account.signedIn === true
                        text: root.panel ? root.panel.account.second : ""
                        color: "#808080"
                        font.pixelSize: 11
                        elide: Text.ElideRight
                    }
                }
                AbstractButton {
                    id: accountButton
                    readonly property bool signedIn: root.signedIn
                            implicitHeight: 32
                    leftPadding: signedIn ? 12 : 16
                    rightPadding: leftPadding
                    hoverEnabled: true
                    background: Rectangle {
                        radius: 6
                        color: accountButton.signedIn ? (accountButton.hovered ? Qt.rgba(1, 0.3, 0.3, 0.08) : "transparent")
                                                      : (accountButton.hovered ? "#5b95f7" : "#3b82f6")
                        border.width: accountButton.signedIn ? 1 : 0
                        border.color: "#504040"
                    }
                    contentItem: Row {
                        spacing: 6
                        MaterialIcon {
                            anchors.verticalCenter: parent.verticalCenter
                            name: accountButton.signedIn ? "logout" : "login"
                            size: 16
                            color: accountButton.signedIn ? Theme.color("RED_400") : "white"
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: accountButton.signedIn ? Tr.t("auth.logout") : Tr.t("auth.login")
                            color: accountButton.signedIn ? Theme.color("RED_400") : "white"
                            font.pixelSize: 13
                        }
                    }
                    onClicked: accountButton.signedIn ? root.panel.logoutClick() : root.panel.loginClick()
                    HoverHandler { cursorShape: Qt.PointingHandCursor }
                }
            }
        }

        // Appearance.
        SettingsCard {
            Layout.fillWidth: true
            heading: Tr.t("settings_panel.appearance")
            SettingsRow {
                label: Tr.t("settings_panel.language")
                PanelComboBox {
                    width: 200
                    textRole: "label"
                    valueRole: "value"
                    implicitHeight: 40
                    model: root.panel ? root.panel.appearance.languages : []
                    // The stored value is always among the choices (an unknown one is added after them).
                    currentIndex: root.choiceIndex(root.panel ? root.panel.appearance.languages : [], root.panel ? root.panel.appearance.language : "")
                    onActivated: root.panel._on_language_change(currentValue)
                }
            }
            SettingsRow {
                label: Tr.t("settings_panel.theme")
                divider: false
                PanelComboBox {
                    width: 200
                    textRole: "label"
                    valueRole: "value"
                    implicitHeight: 40
                    model: root.panel ? root.panel.appearance.themes : []
                    // The stored value is always among the choices (an unknown one is added after them).
                    currentIndex: root.choiceIndex(root.panel ? root.panel.appearance.themes : [], root.panel ? root.panel.appearance.theme : "")
                    onActivated: root.panel._on_theme_change(currentValue)
                }
            }
        }

        // API keys.
        SettingsCard {
            Layout.fillWidth: true
            heading: Tr.t("settings_panel.api_keys")
            SettingsRow {
                label: Tr.t("settings_panel.tavily_api_key")
                divider: false
                SettingsTextField {
                    masked: true
                    placeholderText: Tr.t("settings_panel.tavily_api_key_hint")
                    text: root.panel ? root.panel.tavilyKey : ""
                    onCommitted: (t) => root.panel.saveTavilyKey(t)
                }
            }
        }

        // Cache folders.
        SettingsCard {
            Layout.fillWidth: true
            Layout.topMargin: 16
            heading: Tr.t("settings_panel.cache_management")
            Repeater {
                model: root.panel ? root.panel.cacheBlocks : []
                delegate: Item {
                    required property var modelData
                    required property int index
                    Layout.fillWidth: true
                    implicitHeight: block.implicitHeight + 20
                    ColumnLayout {
                        id: block
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.margins: 12
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 4
                        Row {
                            spacing: 6
                            Text { text: modelData.label; color: "#e0e0e0"; font.pixelSize: 13 }
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                text: "(" + modelData.size + ")"
                                color: "#606060"
                                font.pixelSize: 11
                            }
                        }
                        RowLayout {
                            Layout.fillWidth: true
                            Text {
                                Layout.fillWidth: true
                                text: modelData.path
                                color: "#808080"
                                font.pixelSize: 11
                                elide: Text.ElideMiddle
                            }
                            ToolButton {
                                implicitWidth: 30
                                implicitHeight: 30
                                padding: 4
                                contentItem: MaterialIcon { name: "delete_outline"; size: 18; color: Theme.color("RED_400") }
                                ToolTip.visible: hovered
                                ToolTip.text: Tr.t("settings_panel.clear_cache")
                                onClicked: root.panel._show_delete_confirm_dialog(modelData.name)
                            }
                        }
                    }
                    Rectangle {
                        visible: index === 0
                        anchors.bottom: parent.bottom
                        width: parent.width
                        height: 1
                        color: "#383838"
                    }
                }
            }
        }

        // Updates: the running version, the check, download and install.
        SettingsUpdateCard {
            Layout.fillWidth: true
            section: root.panel ? root.panel.updateSection : null
        }
    }
}
