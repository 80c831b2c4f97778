import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovalin.Gui

// The session list at the left of the window: header, new-chat button, cards grouped by period and,
// while sessions remain in the store, a load-more entry.
Rectangle {
    id: root
    property SessionSidebar sidebar: null
    color: Theme.color("GREY_900")

    Loader {
        anchors.fill: parent
        active: root.sidebar !== null
        sourceComponent: content
    }

    Component {
        id: content
        ColumnLayout {
            anchors.fill: parent
            spacing: 0

            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 16; Layout.rightMargin: 16; Layout.topMargin: 16; Layout.bottomMargin: 8
                spacing: 8
                MaterialIcon { name: "chat_bubble_outline"; size: 18; color: Theme.color("BLUE_400") }
                Text {
                    textFormat: Text.PlainText
                    text: root.sidebar.headerTitle
                    font.pixelSize: 14; font.weight: Font.DemiBold
                    color: Theme.color("GREY_300")
                }
            }

            Rectangle {
                Layout.leftMargin: 12; Layout.rightMargin: 12; Layout.topMargin: 4; Layout.bottomMargin: 12
                implicitWidth: 172; implicitHeight: 36
                radius: 6
                color: newChatArea.containsMouse ? Theme.withOpacity("WHITE", 0.04) : "transparent"
                border.width: 1; border.color: Theme.color("GREY_700")
                RowLayout {
                    anchors.fill: parent; anchors.leftMargin: 12; anchors.rightMargin: 12
                    spacing: 8
                    MaterialIcon { name: "add"; size: 18; color: Theme.color("GREY_300") }
                    Text { textFormat: Text.PlainText; text: root.sidebar.newChatLabel; color: Theme.color("GREY_300"); font.pixelSize: 13; Layout.fillWidth: true }
                }
                MouseArea { id: newChatArea; anchors.fill: parent; hoverEnabled: true; onClicked: root.sidebar.newChat() }
                objectName: "newChatButton"
                activeFocusOnTab: true
                Keys.onSpacePressed: root.sidebar.newChat()
                Keys.onReturnPressed: root.sidebar.newChat()
                Keys.onEnterPressed: root.sidebar.newChat()
                Accessible.role: Accessible.Button
                Accessible.name: root.sidebar.newChatLabel
            }

            ListView {
                id: list
                Layout.fillWidth: true; Layout.fillHeight: true
                Layout.leftMargin: 8; Layout.rightMargin: 8; Layout.bottomMargin: 8
                clip: true
                spacing: 4
                model: root.sidebar
                section.property: "period"
                section.delegate: Text {
                    required property string section
                    width: ListView.view.width
                    text: section
                    leftPadding: 12; rightPadding: 12; topPadding: 12; bottomPadding: 6
                    font.pixelSize: 9; font.weight: Font.DemiBold; font.letterSpacing: 0.5
                    color: Theme.color("GREY_600")
                }
                delegate: SessionCard {
                    width: ListView.view.width
                    sidebar: root.sidebar
                }
                footer: Item {
                    width: ListView.view.width
                    height: root.sidebar.canLoadMore ? 40 : 0
                    visible: root.sidebar.canLoadMore
                    Button {
                        anchors.centerIn: parent
                        flat: true
                        text: root.sidebar.loadMoreLabel
                        onClicked: root.sidebar.loadMore()
                    }
                }
                Text {
                    textFormat: Text.PlainText
                    anchors.top: parent.top; anchors.horizontalCenter: parent.horizontalCenter
                    visible: list.count === 0
                    padding: 20
                    text: root.sidebar.emptyText
                    font.pixelSize: 12
                    color: Theme.color("GREY_500")
                }
            }
        }
    }

    // One session: icon, title over subtitle, and the rename/delete menu.
    component SessionCard: Rectangle {
        id: card
        property SessionSidebar sidebar: null
        required property int index
        required property string sessionId
        required property string title
        required property string subtitle
        required property bool active
        // The list is one stop of the Tab order, on the active session's card (the first card while
        // none is active); Up and Down go to the card above or below.
        activeFocusOnTab: {
            const view = ListView.view
            const current = view ? view.currentIndex : -1
            return current === index || ((current < 0 || current >= view.count) && index === 0)
        }
        onActiveChanged: if (active && ListView.view) ListView.view.currentIndex = index
        Component.onCompleted: if (active && ListView.view) ListView.view.currentIndex = index
        function step(by) {
            const view = ListView.view
            const to = index + by
            if (to < 0 || to >= view.count) return
            view.currentIndex = to
            view.positionViewAtIndex(to, ListView.Contain)
            const next = view.itemAtIndex(to)
            if (next) next.forceActiveFocus(Qt.TabFocusReason)
        }
        function openMenu() {
            if (card.sidebar.hasMenu) menu.popup(menuButton, 0, menuButton.height)
        }

        implicitHeight: row.implicitHeight + 16
        radius: 6
        color: active ? Theme.withOpacity("BLUE_400", 0.08)
                      : (hover.containsMouse ? Theme.withOpacity("WHITE", 0.04) : "transparent")
        Behavior on color { ColorAnimation { duration: 150; easing.type: Easing.OutCubic } }

        Rectangle {
            width: 3; height: parent.height; radius: 1
            color: card.active ? Theme.color("BLUE_400") : "transparent"
        }

        MouseArea {
            id: hover
            anchors.fill: parent
            hoverEnabled: true
            onClicked: card.sidebar.itemClicked(card.sessionId)
        }
        // Space or Enter opens the session; the menu key (or Shift+F10) opens its menu, F2 renames it
        // and Delete asks whether to delete it.
        Keys.onSpacePressed: card.sidebar.itemClicked(card.sessionId)
        Keys.onReturnPressed: card.sidebar.itemClicked(card.sessionId)
        Keys.onEnterPressed: card.sidebar.itemClicked(card.sessionId)
        Keys.onUpPressed: card.step(-1)
        Keys.onDownPressed: card.step(1)
        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) {
                card.openMenu()
            } else if (event.key === Qt.Key_F2 && card.sidebar.canRename) {
                card.sidebar.renameSession(card.sessionId)
            } else if (event.key === Qt.Key_Delete && card.sidebar.canDelete) {
                card.sidebar.deleteSession(card.sessionId)
            } else {
                return
            }
            event.accepted = true
        }
        Accessible.role: Accessible.ListItem
        Accessible.name: card.title

        RowLayout {
            id: row
            anchors.fill: parent
            anchors.leftMargin: 10; anchors.rightMargin: 6; anchors.topMargin: 8; anchors.bottomMargin: 8
            spacing: 10
            MaterialIcon {
                name: "chat_bubble_outline"; size: 18
                color: card.active ? Theme.color("BLUE_400") : Theme.color("GREY_600")
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                // A title cut at the card's edge is read whole in its tip.
                Text {
                    id: titleText
                    objectName: "sessionTitle"
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: card.title
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: 13
                    font.weight: card.active ? Font.Medium : Font.Normal
                    color: card.active ? Theme.color("WHITE") : Theme.color("GREY_300")
                    ToolTip.visible: (hover.containsMouse || card.activeFocus) && titleText.truncated
                    ToolTip.text: card.title
                    ToolTip.delay: 500
                }
                Text {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: card.subtitle
                    elide: Text.ElideRight
                    font.pixelSize: 10
                    color: Theme.color("GREY_500")
                }
            }
            Item {
                implicitWidth: 32; implicitHeight: 32
                ToolButton {
                    id: menuButton
                    objectName: "sessionMenuButton"
                    anchors.fill: parent
                    visible: card.sidebar.hasMenu
                    // No Tab stop of its own: the card's menu key opens it.
                    focusPolicy: Qt.NoFocus
                    contentItem: MaterialIcon { name: "more_vert"; size: 18; color: Theme.color("GREY_600") }
                    ToolTip.visible: hovered
                    ToolTip.text: card.sidebar.actionsTooltip
                    // Under the button, whether opened by the pointer or the keyboard (where the
                    // pointer lies may be far from the card).
                    onClicked: card.openMenu()
                    PanelMenu {
                        id: menu
                        PanelMenuItem {
                            iconName: "edit"
                            visible: card.sidebar.canRename
                            height: visible ? implicitHeight : 0
                            text: card.sidebar.renameLabel
                            onTriggered: card.sidebar.renameSession(card.sessionId)
                        }
                        PanelMenuItem {
                            iconName: "delete"
                            danger: true
                            visible: card.sidebar.canDelete
                            height: visible ? implicitHeight : 0
                            text: card.sidebar.deleteLabel
                            onTriggered: card.sidebar.deleteSession(card.sessionId)
                        }
                    }
                }
            }
        }
    }
}
