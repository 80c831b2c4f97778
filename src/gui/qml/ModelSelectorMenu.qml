import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovalin.Gui

// The model selector's dropdown: a tap outside closes it; search, add, edit, the profiles and the
// model settings entry.
Item {
    id: root
    implicitWidth: 1200
    implicitHeight: 800
    visible: App.modelSelector.menuOpen

    readonly property ModelSelector selector: App.modelSelector

    MouseArea {
        anchors.fill: parent
        onClicked: root.selector.closeMenu()
    }

    Rectangle {
        id: menu
        x: root.selector.menuX
        y: root.selector.menuY
        width: 170
        height: 240
        radius: 4
        color: Theme.color("GREY_900")
        border.width: 1
        border.color: Theme.color("GREY_700")

        MouseArea { anchors.fill: parent }  // taps on the menu stay in it

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 4
            spacing: 2

            RowLayout {
                Layout.fillWidth: true
                spacing: 2
                TextField {
                    id: search
                    Layout.fillWidth: true
                    Layout.preferredHeight: 32
                    text: root.selector.filterText
                    placeholderText: Tr.t("toolbar.search_models")
                    font.pixelSize: 11
                    onTextEdited: root.selector.setFilter(text)
                }
                ToolButton {
                    implicitWidth: 28
                    enabled: false  // the profile form comes with the settings dialog's model page
                    opacity: enabled ? 1 : 0.4
                    onClicked: App._add_model_profile()
                    contentItem: MaterialIcon { name: "ADD"; size: 19; color: Theme.color("GREEN_400") }
                    ToolTip.visible: hovered
                    ToolTip.text: Tr.t("toolbar.add_model")
                }
                ToolButton {
                    implicitWidth: 28
                    contentItem: MaterialIcon {
                        name: root.selector.editMode ? "CHECK" : "EDIT"
                        size: 18
                        color: Theme.color("BLUE_400")
                    }
                    ToolTip.visible: hovered
                    ToolTip.text: root.selector.editMode ? Tr.t("toolbar.finish_editing") : Tr.t("toolbar.edit_model")
                    onClicked: root.selector.toggleEditMode()
                }
            }
            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.color("GREY_700") }
            ListView {
                id: list
                Layout.fillWidth: true
                Layout.preferredHeight: 150
                clip: true
                model: root.selector.profiles
                delegate: Rectangle {
                    id: entry
                    required property string name
                    required property string model
                    required property bool active
                    width: list.width
                    implicitHeight: 38
                    color: active ? Theme.color("GREY_800") : "transparent"
                    MouseArea {
                        anchors.fill: parent
                        onClicked: root.selector.activate(entry.name)
                    }
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 12
                        anchors.rightMargin: 6
                        spacing: 6
                        MaterialIcon {
                            name: entry.active ? "CHECK_CIRCLE" : "CIRCLE_OUTLINED"
                            size: 14
                            color: Theme.color(entry.active ? "BLUE_400" : "GREY_500")
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 0
                            Text {
                                textFormat: Text.PlainText
                                Layout.fillWidth: true
                                text: entry.name
                                elide: Text.ElideRight
                                font.pixelSize: 11
                                font.weight: entry.active ? Font.Medium : Font.Normal
                                color: Theme.color(entry.active ? "WHITE" : "GREY_300")
                            }
                            Text {
                                textFormat: Text.PlainText
                                Layout.fillWidth: true
                                text: entry.model
                                elide: Text.ElideRight
                                font.pixelSize: 9
                                color: Theme.color("GREY_500")
                            }
                        }
                        ToolButton {
                            visible: root.selector.editMode && root.selector.canDelete
                            implicitWidth: 24
                            implicitHeight: 24
                            contentItem: MaterialIcon { name: "DELETE_OUTLINE"; size: 16; color: Theme.color("RED_400") }
                            ToolTip.visible: hovered
                            ToolTip.text: Tr.t("toolbar.delete_model_tooltip")
                            onClicked: root.selector.requestDelete(entry.name)
                        }
                    }
                }
                Text {
                    textFormat: Text.PlainText
                    visible: list.count === 0
                    anchors.centerIn: parent
                    text: Tr.t("toolbar.no_matching_models")
                    font.pixelSize: 11
                    color: Theme.color("GREY_500")
                }
            }
            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.color("GREY_700") }
            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 8
                spacing: 6
                opacity: App.settingsAvailable ? 1 : 0.4
                MaterialIcon { name: "SETTINGS"; size: 14; color: Theme.color("GREY_400") }
                Text {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: Tr.t("toolbar.model_settings")
                    font.pixelSize: 11
                    color: Theme.color("GREY_300")
                    MouseArea {
                        anchors.fill: parent
                        enabled: App.settingsAvailable
                        onClicked: {
                            root.selector.closeMenu()
                            App._show_settings_with_category("llm")
                        }
                    }
                }
            }
        }
    }
}
