import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts
import Tovalin.Gui

// The skill market: the searchable skill list with the two import buttons on the left, the chosen
// skill's details with its install or uninstall button on the right. A non-modal card over the window.
Popup {
    id: popup
    property MarkketDialog dialog: null
    parent: Overlay.overlay
    anchors.centerIn: parent
    // As the settings dialog: the closed card keeps its size when its view-model goes away.
    width: 800
    height: 600
    Binding on width {
        when: popup.dialog !== null
        value: popup.dialog ? popup.dialog.dialogWidth : 800
        restoreMode: Binding.RestoreNone
    }
    Binding on height {
        when: popup.dialog !== null
        value: popup.dialog ? popup.dialog.dialogHeight : 600
        restoreMode: Binding.RestoreNone
    }
    modal: false
    visible: dialog !== null && dialog.open
    // Escape closes it like the close button; a click on the window beside it does not.
    // Escape reaches a popup only while it holds the focus.
    closePolicy: Popup.CloseOnEscape
    focus: true
    onClosed: if (dialog && dialog.open) dialog.close()
    // It opens with the keyboard in its search.
    InitialFocus { popup: popup; target: searchField }
    padding: 0
    background: Rectangle { color: "transparent" }

    component Divider: Rectangle {
        Layout.fillWidth: true
        implicitHeight: 1
        color: "#333333"
    }

    contentItem: Rectangle {
        radius: 8
        color: "#1e1e1e"
        border.width: Theme.hairline
        border.color: "black"
        clip: true

        RowLayout {
            anchors.fill: parent
            spacing: 0

            // The list side.
            Item {
                Layout.preferredWidth: 320
                Layout.fillHeight: true
            ColumnLayout {
                anchors.fill: parent
                anchors.margins: 16
                spacing: 8

                TextField {
                    id: searchField
                    cursorDelegate: TextCursor {}
                    Layout.fillWidth: true
                    placeholderText: Tr.t("market.search_hint")
                    leftPadding: 36
                    topPadding: 10
                    bottomPadding: 10
                    verticalAlignment: TextInput.AlignVCenter
                    font.pixelSize: 14
                    color: "white"
                    placeholderTextColor: "#808080"
                    text: popup.dialog ? popup.dialog.filterText : ""
                    onTextEdited: popup.dialog.filterText = text
                    background: Rectangle {
                        radius: 8
                        color: "#2a2a2a"
                        border.width: searchField.activeFocus ? 1 : 0
                        border.color: "#3b82f6"
                    }
                    MaterialIcon {
                        anchors.left: parent.left
                        anchors.leftMargin: 10
                        anchors.verticalCenter: parent.verticalCenter
                        name: "search"
                        size: 18
                        color: "#a0a0a0"
                    }
                }
                Divider {}
                ListView {
                    id: list
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    topMargin: 8
                    bottomMargin: 8
                    spacing: 4
                    clip: true
                    model: popup.dialog ? popup.dialog.skills : null
                    ScrollBar.vertical: ScrollBar {}
                    objectName: "marketSkillList"
                    // One stop of the Tab order: Up and Down choose the skill above or below, which
                    // the list keeps in view.
                    activeFocusOnTab: true
                    keyNavigationEnabled: false
                    function step(by) {
                        const row = popup.dialog ? popup.dialog.selectNext(by) : -1
                        if (row >= 0) positionViewAtIndex(row, ListView.Contain)
                    }
                    Keys.onUpPressed: step(-1)
                    Keys.onDownPressed: step(1)
                    delegate: Rectangle {
                        id: row
                        required property int index
                        required property string displayName
                        required property string description
                        required property bool installed
                        required property bool selected
                        width: ListView.view.width
                        implicitHeight: rowContent.implicitHeight + 20
                        radius: 6
                        color: selected ? "#1e3a5f" : (hover.hovered ? "#2a2a2a" : "transparent")
                        HoverHandler { id: hover; cursorShape: Qt.PointingHandCursor }
                        TapHandler { onTapped: popup.dialog.selectRow(row.index) }
                        RowLayout {
                            id: rowContent
                            anchors.fill: parent
                            anchors.leftMargin: 12
                            anchors.rightMargin: 12
                            anchors.topMargin: 10
                            anchors.bottomMargin: 10
                            spacing: 10
                            MaterialIcon {
                                name: row.installed ? "bookmark" : "bookmark_border"
                                size: 20
                                color: row.installed ? "#3b82f6" : "#808080"
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                Text {
                                    Layout.fillWidth: true
                                    text: row.displayName
                                    textFormat: Text.PlainText
                                    color: "white"
                                    font.pixelSize: 14
                                    font.weight: row.selected ? Font.DemiBold : Font.Medium
                                    elide: Text.ElideRight
                                }
                                Text {
                                    Layout.fillWidth: true
                                    text: row.description
                                    textFormat: Text.PlainText
                                    color: row.selected ? "#c8c8c8" : "#909090"
                                    font.pixelSize: 11
                                    maximumLineCount: 1
                                    elide: Text.ElideRight
                                    visible: text.length > 0
                                }
                            }
                            Text {
                                visible: row.installed
                                text: Tr.t("market.installed_mark")
                                color: "#4caf50"
                                font.pixelSize: 10
                            }
                        }
                    }
                }
                Divider {}
                RowLayout {
                    Layout.alignment: Qt.AlignHCenter
                    spacing: 16
                    AccentButton {
                        implicitWidth: 136
                        implicitHeight: 36
                        label: popup.dialog ? popup.dialog.localImportText : ""
                        enabled: popup.dialog !== null && !popup.dialog.localImportBusy
                        onClicked: popup.dialog.importLocal()
                    }
                    AccentButton {
                        implicitWidth: 136
                        implicitHeight: 36
                        label: popup.dialog ? popup.dialog.urlImportText : ""
                        enabled: popup.dialog !== null && !popup.dialog.urlImportBusy
                        onClicked: popup.dialog.openUrlDialog()
                    }
                }
            }
            }
            Rectangle {
                Layout.fillHeight: true
                implicitWidth: 1
                color: "#333333"
            }

            // The detail side.
            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true
            ColumnLayout {
                anchors.fill: parent
                anchors.leftMargin: 24
                anchors.rightMargin: 24
                anchors.topMargin: 24
                anchors.bottomMargin: 16
                spacing: 16

                RowLayout {
                    Layout.fillWidth: true
                    Layout.rightMargin: 24
                    spacing: 10
                    MaterialIcon { visible: popup.dialog !== null && popup.dialog.detailName.length > 0; name: "extension"; size: 24; color: "#3b82f6" }
                    Text {
                        Layout.fillWidth: true
                        text: popup.dialog ? popup.dialog.detailName : ""
                        textFormat: Text.PlainText
                        color: "white"
                        font.pixelSize: 18
                        font.weight: Font.DemiBold
                        elide: Text.ElideRight
                    }
                }
                ScrollView {
                    id: detailScroll
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    // No skill chosen (a search that found nothing): no sections of one.
                    readonly property bool shows: popup.dialog !== null && popup.dialog.hasDetail
                    contentWidth: availableWidth
                    ColumnLayout {
                        width: detailScroll.availableWidth
                        spacing: 16
                        Text {
                            Layout.fillWidth: true
                            text: popup.dialog ? popup.dialog.detailDescription : ""
                            textFormat: Text.PlainText
                            color: "#a0a0a0"
                            font.pixelSize: 13
                            wrapMode: Text.Wrap
                        }
                        Divider { visible: detailScroll.shows }
                        Text { visible: detailScroll.shows; text: Tr.t("market.parameters"); color: "#e0e0e0"; font.pixelSize: 14; font.weight: Font.Medium }
                        Repeater {
                            model: popup.dialog ? popup.dialog.parameterRows : []
                            delegate: Text {
                                required property var modelData
                                Layout.fillWidth: true
                                textFormat: Text.StyledText
                                wrapMode: Text.Wrap
                                font.pixelSize: 12
                                color: "#a0a0a0"
                                text: "<font color='#ffffff'>" + popup.htmlEscape(modelData.name) + "</font>"
                                      + popup.htmlEscape(modelData.type) + popup.htmlEscape(modelData.description)
                            }
                        }
                        Text {
                            visible: text.length > 0
                            text: popup.dialog ? popup.dialog.parametersPlaceholder : ""
                            color: "#a0a0a0"
                            font.pixelSize: 12
                        }
                        Divider { visible: detailScroll.shows }
                        Text { visible: detailScroll.shows; text: Tr.t("market.dependencies"); color: "#e0e0e0"; font.pixelSize: 14; font.weight: Font.Medium }
                        Repeater {
                            model: popup.dialog ? popup.dialog.dependencyRows : []
                            delegate: Text {
                                required property string modelData
                                Layout.fillWidth: true
                                text: modelData
                                textFormat: Text.PlainText
                                color: "#a0a0a0"
                                font.pixelSize: 12
                                wrapMode: Text.Wrap
                            }
                        }
                        Text {
                            visible: text.length > 0
                            text: popup.dialog ? popup.dialog.dependenciesPlaceholder : ""
                            color: "#a0a0a0"
                            font.pixelSize: 12
                        }
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    Text {
                        Layout.fillWidth: true
                        text: popup.dialog ? popup.dialog.statusText : ""
                        textFormat: Text.PlainText
                        color: "#a0a0a0"
                        font.pixelSize: 12
                        elide: Text.ElideRight
                    }
                    Button {
                        id: action
                        readonly property string kind: popup.dialog ? popup.dialog.actionKind : "install"
                        enabled: popup.dialog !== null && popup.dialog.actionEnabled
                        onClicked: popup.dialog.act()
                        contentItem: Text {
                            text: popup.dialog ? popup.dialog.actionText : ""
                            color: "white"
                            font.pixelSize: 13
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                        }
                        background: Rectangle {
                            implicitWidth: 110
                            implicitHeight: 36
                            radius: 6
                            color: action.kind === "uninstall" ? "#ef4444" : action.kind === "busy" ? "#6b7280" : "#3b82f6"
                            opacity: action.enabled || action.kind === "busy" ? (action.down ? 0.8 : 1.0) : 0.5
                        }
                        HoverHandler { cursorShape: Qt.PointingHandCursor }
                    }
                }
            }
            }
        }

        ToolButton {
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.topMargin: 10
            anchors.rightMargin: 10
            padding: 4
            implicitWidth: 30
            implicitHeight: 30
            contentItem: MaterialIcon { name: "close"; size: 18; color: "#a0a0a0" }
            ToolTip.visible: hovered
            ToolTip.text: Tr.t("common.close")
            onClicked: popup.dialog.close()
        }
    }

    function htmlEscape(text) {
        return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
    }

    // The address import: a small modal form over the market.
    Popup {
        id: urlForm
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        visible: popup.dialog !== null && popup.dialog.open && popup.dialog.urlDialogOpen
        // Escape cancels the form only; the market stays open under it.
        closePolicy: Popup.CloseOnEscape
        onClosed: if (popup.dialog && popup.dialog.urlDialogOpen) popup.dialog.cancelUrlDialog()
        padding: 20
        Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }
        onVisibleChanged: if (visible) { urlField.text = ""; urlField.forceActiveFocus() }
        background: Rectangle { color: "#252526"; radius: 8; border.width: Theme.hairline; border.color: "#383838" }
        contentItem: ColumnLayout {
            spacing: 12
            Text { text: Tr.t("market.url_title"); color: "#e0e0e0"; font.pixelSize: 16; font.weight: Font.DemiBold }
            Item {
                implicitWidth: 200
                implicitHeight: 100
                ColumnLayout {
                    anchors.fill: parent
                    spacing: 4
                    Text { text: Tr.t("market.url_label"); color: "#a0a0a0"; font.pixelSize: 12 }
                    TextField {
                        id: urlField
                        cursorDelegate: TextCursor {}
                        Layout.fillWidth: true
                        color: "white"
                        font.pixelSize: 13
                        Material.accent: "#3b82f6"
                        placeholderText: Tr.t("market.url_hint")
                        placeholderTextColor: "#707070"
                        onAccepted: popup.dialog.confirmUrl(text)
                    }
                }
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                spacing: 8
                Button {
                    text: Tr.t("market.cancel")
                    flat: true
                    onClicked: popup.dialog.cancelUrlDialog()
                }
                AccentButton {
                    implicitWidth: 72
                    implicitHeight: 34
                    label: Tr.t("market.confirm")
                    onClicked: popup.dialog.confirmUrl(urlField.text)
                }
            }
        }
    }

    // Asked before an address import replaces a skill that is already installed.
    Popup {
        id: replaceForm
        objectName: "replaceForm"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        visible: popup.dialog !== null && popup.dialog.open && popup.dialog.replaceQuestion.length > 0
        closePolicy: Popup.CloseOnEscape
        focus: true
        onClosed: if (popup.dialog && popup.dialog.replaceQuestion.length > 0) popup.dialog.cancelReplace()
        // The installed skill would be replaced for good: Enter cancels.
        InitialFocus { popup: replaceForm; target: replaceCancel }
        padding: 20
        Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }
        background: Rectangle { color: "#252526"; radius: 8; border.width: Theme.hairline; border.color: "#383838" }
        contentItem: ColumnLayout {
            spacing: 12
            Text { text: Tr.t("market_guard.replace_title"); color: "#e0e0e0"; font.pixelSize: 16; font.weight: Font.DemiBold }
            Text {
                Layout.preferredWidth: 360
                text: popup.dialog ? popup.dialog.replaceQuestion : ""
                textFormat: Text.PlainText  // the name comes from the imported skill
                color: "#c0c0c0"
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                spacing: 8
                Button {
                    id: replaceCancel
                    objectName: "replaceCancel"
                    text: Tr.t("market_guard.cancel")
                    flat: true
                    onClicked: popup.dialog.cancelReplace()
                }
                AccentButton {
                    implicitWidth: 88
                    implicitHeight: 34
                    label: Tr.t("market_guard.replace")
                    onClicked: popup.dialog.confirmReplace()
                }
            }
        }
    }

    // The folder chooser of systems without osascript.
    FolderDialog {
        id: folderDialog
        title: Tr.t("market.choose_folder_title")
        readonly property bool wanted: popup.dialog !== null && popup.dialog.folderDialogOpen
        onWantedChanged: if (wanted) open()
        onAccepted: popup.dialog.folderAccepted(selectedFolder)
        onRejected: popup.dialog.folderRejected()
    }
}
