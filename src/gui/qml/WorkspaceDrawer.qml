import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovalin.Gui

// The workspace folder as a tree, with a search box and a menu per entry.
Rectangle {
    id: root
    objectName: "workspaceDrawer"
    property FileBrowserDrawer files: null
    color: Theme.color("GREY_900")
    implicitWidth: 280
    property string menuPath: ""
    // Files a run wrote while the drawer was hidden show when it is shown again.
    onVisibleChanged: if (visible && files) files.sync()

    Rectangle { width: 1; height: parent.height; color: Theme.color("GREY_800") }

    ColumnLayout {
        anchors.fill: parent; anchors.leftMargin: 1
        spacing: 0
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 52
            color: "transparent"
            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.color("GREY_800") }
            TextField {
                id: search
                cursorDelegate: TextCursor {}
                objectName: "searchField"
                anchors.fill: parent; anchors.leftMargin: 12; anchors.rightMargin: 12; anchors.topMargin: 8; anchors.bottomMargin: 8
                leftPadding: 30; rightPadding: 12; topPadding: 8; bottomPadding: 8
                font.pixelSize: 13
                placeholderText: Tr.t("file_browser.search_hint")
                background: Rectangle { radius: 18; color: Theme.color("GREY_800") }
                onTextChanged: if (root.files) root.files.setSearchText(text)
                Item {
                    x: 8; anchors.verticalCenter: parent.verticalCenter
                    width: 16; height: 16
                    MaterialIcon { anchors.centerIn: parent; visible: !(root.files && root.files.searching); name: "search"; size: 16; color: Theme.color("GREY_400") }
                    BusyIndicator { anchors.fill: parent; visible: root.files !== null && root.files.searching; running: visible }
                }
            }
        }
        ListView {
            id: tree
            Layout.fillWidth: true; Layout.fillHeight: true
            Layout.leftMargin: 4; Layout.rightMargin: 4; Layout.topMargin: 8; Layout.bottomMargin: 8
            clip: true
            model: root.files
            ScrollBar.vertical: ScrollBar {}
            // An empty tree says why: nothing written yet, or nothing matches the search.
            Text {
                objectName: "drawerEmptyText"
                visible: tree.count === 0 && !(root.files && root.files.searching)
                anchors.left: parent.left; anchors.right: parent.right; anchors.top: parent.top
                anchors.margins: 12
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                text: search.text.length > 0 ? Tr.t("file_browser.no_match") : Tr.t("file_browser.empty")
                font.pixelSize: 12
                color: Theme.color("GREY_500")
            }
            delegate: Rectangle {
                id: rowItem
                required property int index
                required property string path
                required property string name
                required property int level
                required property bool isDirectory
                required property bool isExpanded
                required property string icon
                required property bool selected
                width: ListView.view.width
                height: 22
                radius: 4
                color: selected ? Theme.withOpacity("BLUE_400", 0.25) : "transparent"
                RowLayout {
                    anchors.fill: parent; anchors.leftMargin: 8 + rowItem.level * 8; anchors.rightMargin: 8
                    spacing: 2
                    MaterialIcon {
                        Layout.preferredWidth: 16
                        name: rowItem.isExpanded ? "arrow_drop_down" : "arrow_right"
                        size: 16; color: Theme.color("GREY_400")
                        opacity: rowItem.isDirectory ? 1 : 0
                    }
                    MaterialIcon {
                        name: rowItem.icon.toLowerCase(); size: 16
                        color: rowItem.isDirectory ? Theme.color("AMBER_400") : Theme.color("BLUE_400")
                    }
                    Text {
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        leftPadding: 4
                        text: rowItem.name; elide: Text.ElideRight
                        font.pixelSize: 13; color: Theme.color("WHITE")
                        ToolTip.visible: rowArea.containsMouse && truncated
                        ToolTip.text: rowItem.path
                    }
                }
                MouseArea {
                    id: rowArea
                    anchors.fill: parent
                    hoverEnabled: true
                    acceptedButtons: Qt.LeftButton | Qt.RightButton
                    onClicked: (mouse) => {
                        if (mouse.button === Qt.RightButton) {
                            root.menuPath = rowItem.path
                            menu.popup()
                        } else {
                            root.files.tap(rowItem.index)
                        }
                    }
                    onDoubleClicked: root.files.doubleTap(rowItem.index)
                }
            }
        }
    }

    PanelMenu {
        id: menu
        width: 160
        PanelMenuItem { iconName: "content_copy"; text: Tr.t("file_browser.menu.copy_path"); onTriggered: root.files.copyPath(root.menuPath) }
        PanelMenuItem { iconName: "folder_open"; text: Tr.t("file_browser.menu.open_in_folder"); onTriggered: root.files.openInExplorer(root.menuPath) }
        PanelMenuItem { iconName: "delete"; danger: true; text: Tr.t("file_browser.menu.delete"); onTriggered: confirm.open() }
    }

    PanelDialog {
        id: confirm
        objectName: "fileDeleteDialog"
        width: 400
        modal: true
        // Escape reaches a popup only while it holds the focus.
        focus: true
        anchors.centerIn: Overlay.overlay
        title: root.files ? root.files.deleteTitle() : ""
        Label { textFormat: Text.PlainText; text: root.files ? root.files.deleteContent(root.menuPath) : ""; wrapMode: Text.Wrap }
        // The file goes for good: Enter cancels, the delete takes Tab then Enter.
        initialFocus: deleteCancel
        footer: DialogButtonBox {
            Button { id: deleteCancel; objectName: "fileDeleteCancel"; text: Tr.t("file_browser.dialog.cancel"); DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button { text: Tr.t("file_browser.dialog.confirm_delete"); DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
        onAccepted: root.files.deleteFile(root.menuPath)
    }
}
